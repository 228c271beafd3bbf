#pragma once

// Whether this session shows tray items at all. A status-notifier item is seen only where
// a tray host (a panel, a shell extension) has registered with the session's
// StatusNotifierWatcher; many desktop sessions run none, and then an item is there for
// nobody. The watch follows the watcher's name on the session bus and asks it
// (`IsStatusNotifierHostRegistered`) whenever it appears or announces a host coming or
// going, all on the main loop, never waiting there.
//
// Where no answer can be had (no session bus, no watcher, a watcher that does not answer
// within the limit or answers nonsense) the verdict is "no host": an item nobody can see
// must not keep a program running without a window. A watcher that failed to answer is
// asked again after `retry_after`, so a slow one is still believed once it answers.
//
// Main thread only.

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

// The current verdict: true only while a watcher has said that a host is registered.
bool tray_host_present(const TrayHostWatch& watch);

// Stops watching; `on_change` is not called any more.
void stop_tray_host_watch(TrayHostWatch& watch);

}  // namespace kestrune::shell
