#pragma once

// The display the program's windows are on goes away (the X server ends with the session
// that ran it): that is a request to end, like a request from the system. The program
// ends in order through the shell's exit request, with its exit steps, instead of being
// ended where the window system found the connection gone.

namespace kestrune::shell {

struct AppCore;

// Once GTK has opened its display: a lost connection to it asks the application for its
// exit with `kLostDisplayExitCode`.
void end_in_order_when_the_display_is_lost(AppCore& core);

// The code of an end on a lost display, the one the window system's own end gave.
inline constexpr int kLostDisplayExitCode = 1;

}  // namespace kestrune::shell
