#include "shell/display_loss.h"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
// X11 defines Status as a macro; ours is kestrune::Status.
#undef Status

#include <cstdio>
#include <memory>
#include <mutex>

#include "shell/app_core.h"
#include "os/program_output.h"

namespace kestrune::shell {
namespace {

// Xlib's handler of a lost connection is one for the whole process and carries no data:
// the application it ends is kept here.
std::mutex watched_mu;
std::weak_ptr<AppCore> watched;

std::shared_ptr<AppCore> watched_core() {
  std::lock_guard hold(watched_mu);
  return watched.lock();
}

// Called by Xlib on the thread that met the loss. It never hands back: the code that met
// the loss, GTK's and GDK's as well as ours, would go on against a display that answers
// nothing (replies read as garbage, structures freed that were never filled) and
// crash there, at start-up as in the running loop alike.
int on_io_error(Display*) {
  os::print_error("kestrune: lost the connection to the display; ending\n");
  end_without_display(watched_core());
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
  {
    std::lock_guard hold(watched_mu);
    watched = core.self;
  }
  // Should a GTK that sets its handler while opening the display have replaced ours.
  XSetIOErrorHandler(on_io_error);
}

}  // namespace kestrune::shell
