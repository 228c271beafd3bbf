#pragma once

// Whether this session shows our tray item at all. Trays come in two kinds, and the tray
// library uses one of them:
// - a StatusNotifierWatcher on the session bus: the item registers there and is seen only
//   where a tray host (a panel, a shell extension) has registered with the watcher; many
//   desktop sessions run a watcher and no host, and then the item is there for nobody;
// - without a watcher (or without a bus), the older XEmbed system tray of X11, which
//   panels and window managers such as i3bar, tint2, polybar or trayer give: the item
//   docks there when a tray owns the screen's system-tray selection.
// The watch follows the watcher's name on the session bus and asks it
// (`IsStatusNotifierHostRegistered`) whenever it appears or announces a host coming or
// going, and follows the XEmbed tray as it starts and ends, all on the main loop, never
// waiting there.
//
// Where no answer can be had (no session bus and no XEmbed tray, a watcher that does not
// answer within the limit or answers nonsense) the verdict is "no host": an item nobody
// can see must not keep a program running without a window. A watcher that failed to
// answer is asked again after `retry_after`, so a slow one is still believed once it
// answers. A bus that ends takes its watcher with it; the program goes on (see
// session_bus.h).
//
// Main thread only, after GTK has opened its display.

#include <chrono>
#include <functional>
#include <memory>

namespace kestrune::shell {

struct TrayHostWatchCore;  // tray_host.cc

struct TrayHostWatch {
  std::shared_ptr<TrayHostWatchCore> core;
};

struct TrayHostWatchOptions {
  // The longest one question to the watcher may take.
  std::chrono::milliseconds answer_limit{5000};
  // When to ask again after a question that got no usable answer.
  std::chrono::milliseconds retry_after{10000};
  // Called on the main thread each time the verdict changes (it starts at "no host").
  std::function<void(bool present)> on_change;
};

// Starts watching; the first verdict arrives later, from the main loop.
TrayHostWatch watch_tray_host(TrayHostWatchOptions options);

// The current verdict: true while a watcher has said that a host is registered, or while
// no watcher is on the bus and an XEmbed tray runs.
bool tray_host_present(const TrayHostWatch& watch);

// Stops watching; `on_change` is not called any more.
void stop_tray_host_watch(TrayHostWatch& watch);

}  // namespace kestrune::shell
