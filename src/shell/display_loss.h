#pragma once

// The display the program's windows are on goes away (the X server ends with the session
// that ran it): that is a request to end, like a request from the system. The program
// ends in order, with its own exit code, instead of being ended where the window system
// found the connection gone.
//
// It ends right where the loss was met, whenever that is (GTK opening the display, the
// windows and their web views being made, the set-up, the running loop): the code that
// met it, the window system's libraries' among it, would go on against a display that
// answers nothing and crash there. The end is the one of the event loop (the plugins'
// steps of the end and the exit steps) without the windows, whose display is gone.

namespace kestrune::shell {

struct AppCore;

// Before GTK opens its display: from here on a lost connection ends the program as
// above. Replaces GDK's own handler, which ends the process on the spot.
void watch_for_display_loss(AppCore& core);

// Once GTK has opened its display: the handler above stays the one in place.
void end_in_order_when_the_display_is_lost(AppCore& core);

// The code of an end on a lost display, the one the window system's own end gave.
inline constexpr int kLostDisplayExitCode = 1;

}  // namespace kestrune::shell
