#include "shell/display_loss.h"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
// X11 defines Status as a macro; ours is kestrune::Status.
#undef Status

#include <cstdio>
#include <memory>

#include "shell/app_core.h"

namespace kestrune::shell {
namespace {

// GDK's own handler ends the process on the spot. This one only says what happened;
// what follows is the exit handler's.
int on_io_error(Display*) {
  std::fprintf(stderr, "kestrune: lost the connection to the display; ending\n");
  return 0;
}

// Called by Xlib once the connection is gone; it returns to the caller, and the display
// answers nothing from then on. The loop ends at its next turn, and the exit steps run.
void on_lost_display(Display*, void* data) {
  if (auto core = static_cast<std::weak_ptr<AppCore>*>(data)->lock()) App(core).request_exit(kLostDisplayExitCode);
}

}  // namespace

void end_in_order_when_the_display_is_lost(AppCore& core) {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return;
  XSetIOErrorHandler(on_io_error);
  // Kept for the life of the process: the display may go at any moment until the end.
  XSetIOErrorExitHandler(gdk_x11_display_get_xdisplay(display), on_lost_display,
                         new std::weak_ptr<AppCore>(core.self));
}

}  // namespace kestrune::shell
