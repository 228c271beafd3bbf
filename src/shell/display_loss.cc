#include "shell/display_loss.h"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
// X11 defines Status as a macro; ours is kestrune::Status.
#undef Status

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>

#include "shell/app_core.h"

namespace kestrune::shell {
namespace {

// Xlib's handler of a lost connection is one for the whole process and carries no data:
// the application it ends is kept here.
std::mutex watched_mu;
std::weak_ptr<AppCore> watched;
// The display whose own exit handler is ours (set once GTK has opened it): only there
// may the handler hand back to Xlib, which then calls that exit handler instead of
// ending the process with exit().
std::atomic<Display*> handed_back_display{nullptr};

std::shared_ptr<AppCore> watched_core() {
  std::lock_guard hold(watched_mu);
  return watched.lock();
}

// Called by Xlib first, on the thread that met the loss.
int on_io_error(Display* display) {
  std::fprintf(stderr, "kestrune: lost the connection to the display; ending\n");
  const auto core = watched_core();
  if (core && core->loop_started && display != nullptr && display == handed_back_display.load()) {
    // The loop ends at its next turn, and the exit steps run; the display answers
    // nothing from here on.
    App(core).request_exit(kLostDisplayExitCode);
    return 0;
  }
  // The start-up: the code that met the loss would go on without a display and crash
  // in the window system's libraries. It ends here.
  end_without_display(core);
}

// Called by Xlib after `on_io_error` returned.
void on_lost_display(Display*, void*) {
  if (auto core = watched_core()) App(core).request_exit(kLostDisplayExitCode);
}

}  // namespace

void watch_for_display_loss(AppCore& core) {
  {
    std::lock_guard hold(watched_mu);
    watched = core.self;
  }
  // GDK sets its own handlers (which end the process at once) when its X11 display type
  // is first used, as the display opens: that is made to happen now, so that the
  // handler below is the one in place while GTK opens the display and from then on.
  g_type_class_ref(GDK_TYPE_X11_DISPLAY);
  XSetIOErrorHandler(on_io_error);
}

void end_in_order_when_the_display_is_lost(AppCore& core) {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return;
  {
    std::lock_guard hold(watched_mu);
    watched = core.self;
  }
  // Should a GTK that sets its handler while opening the display have replaced ours.
  XSetIOErrorHandler(on_io_error);
  Display* xdisplay = gdk_x11_display_get_xdisplay(display);
  XSetIOErrorExitHandler(xdisplay, on_lost_display, nullptr);
  handed_back_display = xdisplay;
}

}  // namespace kestrune::shell
