#include "shell/xembed_tray.h"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
// X11 defines Status as a macro; ours is kestrune::Status.
#undef Status

#include <string>
#include <utility>

namespace kestrune::shell {

struct XEmbedTrayWatchCore {
  std::function<void(bool)> on_change;
  bool stopped = false;
  bool present = false;
  GdkDisplay* display = nullptr;  // an X11 display, or nullptr
  Atom selection = None;          // _NET_SYSTEM_TRAY_S<screen>
  Atom manager = None;            // MANAGER
  Window owner = None;            // the selection's owner we follow
  bool filtering = false;
  guint first_look = 0;

  ~XEmbedTrayWatchCore() { stop(); }
  void stop();
};

namespace {

// Asks who owns the selection and asks the X server to tell us when that window goes.
// An owner that goes between the two questions is seen by asking again: a destroyed
// owner gives the selection up at once.
Window follow_owner(XEmbedTrayWatchCore& core) {
  Display* x = GDK_DISPLAY_XDISPLAY(core.display);
  gdk_x11_display_error_trap_push(core.display);
  Window owner = XGetSelectionOwner(x, core.selection);
  for (int tries = 0; owner != None && tries < 8; ++tries) {
    // The tray library's own tray icon selects events on the same window through the
    // same connection: keep what it asked for.
    XWindowAttributes attributes{};
    const long mask = XGetWindowAttributes(x, owner, &attributes) ? attributes.your_event_mask : 0;
    XSelectInput(x, owner, mask | StructureNotifyMask);
    const Window again = XGetSelectionOwner(x, core.selection);
    if (again == owner) break;
    owner = again;
  }
  gdk_x11_display_error_trap_pop_ignored(core.display);
  return owner;
}

void look(XEmbedTrayWatchCore& core) {
  if (core.stopped) return;
  core.owner = follow_owner(core);
  const bool present = core.owner != None;
  if (present == core.present) return;
  core.present = present;
  // The callback may stop the watch: keep it alive until it returns.
  std::function<void(bool)> on_change = core.on_change;
  if (on_change) on_change(present);
}

GdkFilterReturn on_x_event(GdkXEvent* native, GdkEvent*, gpointer data) {
  auto& core = *static_cast<XEmbedTrayWatchCore*>(data);
  const XEvent& event = *static_cast<const XEvent*>(native);
  if (core.stopped) return GDK_FILTER_CONTINUE;
  if (event.type == ClientMessage && event.xclient.message_type == core.manager &&
      static_cast<Atom>(event.xclient.data.l[1]) == core.selection) {
    look(core);
  } else if (event.type == DestroyNotify && core.owner != None && event.xdestroywindow.window == core.owner) {
    look(core);
  }
  // Others (the tray library's tray icon) follow the same events.
  return GDK_FILTER_CONTINUE;
}

gboolean on_first_look(gpointer data) {
  auto& core = *static_cast<XEmbedTrayWatchCore*>(data);
  core.first_look = 0;
  look(core);
  return G_SOURCE_REMOVE;
}

}  // namespace

void XEmbedTrayWatchCore::stop() {
  stopped = true;
  if (first_look) g_source_remove(std::exchange(first_look, 0));
  if (filtering) {
    gdk_window_remove_filter(nullptr, on_x_event, this);
    filtering = false;
  }
}

XEmbedTrayWatch watch_xembed_tray(std::function<void(bool present)> on_change) {
  auto core = std::make_shared<XEmbedTrayWatchCore>();
  core->on_change = std::move(on_change);
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return XEmbedTrayWatch{std::move(core)};
  core->display = display;
  GdkScreen* screen = gdk_display_get_default_screen(display);
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(gdk_x11_screen_get_screen_number(screen));
  core->selection = XInternAtom(x, name.c_str(), False);
  core->manager = XInternAtom(x, "MANAGER", False);
  // A tray that starts sends MANAGER to the root window for those who listen to its
  // structure: listen, keeping what GDK listens to there.
  GdkWindow* root = gdk_screen_get_root_window(screen);
  gdk_window_set_events(root, static_cast<GdkEventMask>(gdk_window_get_events(root) | GDK_STRUCTURE_MASK));
  // Every event, not only the root's: the owner's window is not one of ours.
  gdk_window_add_filter(nullptr, on_x_event, core.get());
  core->filtering = true;
  core->first_look = g_idle_add(on_first_look, core.get());
  return XEmbedTrayWatch{std::move(core)};
}

bool xembed_tray_present(const XEmbedTrayWatch& watch) {
  return watch.core && !watch.core->stopped && watch.core->present;
}

void stop_xembed_tray_watch(XEmbedTrayWatch& watch) {
  if (!watch.core) return;
  watch.core->stop();
  watch.core.reset();
}

}  // namespace kestrune::shell
