#pragma once

// Whether an X11 system tray (the older XEmbed kind) runs on the display: many panels
// and window managers give only that one, and the tray library docks its item there
// when the session bus has no StatusNotifierWatcher. Such a tray owns the selection
// `_NET_SYSTEM_TRAY_S<screen>` of our screen; a tray that starts announces itself with a
// `MANAGER` client message to the root window, and one that ends destroys the window that
// owned the selection. The watch follows both, on the main loop, never waiting there.
//
// Without an X11 display (Wayland, none) there is never such a tray. Main thread only,
// after GTK has opened its display.

#include <functional>
#include <memory>

namespace kestrune::shell {

struct XEmbedTrayWatchCore;  // xembed_tray.cc

struct XEmbedTrayWatch {
  std::shared_ptr<XEmbedTrayWatchCore> core;
};

// Starts watching; the first verdict arrives later, from the main loop, and `on_change`
// is called whenever it changes (it starts at "no tray").
XEmbedTrayWatch watch_xembed_tray(std::function<void(bool present)> on_change);

bool xembed_tray_present(const XEmbedTrayWatch& watch);

// Stops watching; `on_change` is not called any more.
void stop_xembed_tray_watch(XEmbedTrayWatch& watch);

}  // namespace kestrune::shell
