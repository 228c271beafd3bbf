#pragma once

// The main thread and the hand-over of work to it.
//
// Window, web-view and tray objects live on the main thread (the GLib default main
// context). Other threads never touch them; they post a closure instead:
//
//   app.post([app] { ... runs on the main thread ... });        // fire and forget
//   Result<Json> r = app.call_on_main([&] { return work(); },     // wait for the answer
//                                     "Could not read menu bar settings.");
//
// At exit the queue is closed: closures still waiting are destroyed without running,
// and later posts fail with `kMainThreadGone`. A one-shot answer whose closure was
// destroyed unanswered reports the caller's "dropped" text.

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "common/result.h"

namespace kestrune::shell {

using Closure = std::move_only_function<void()>;

// The event loop's error text when it no longer accepts work.
inline constexpr const char* kMainThreadGone = "The event loop is not running.";

// A queue of closures drained on the main thread through an idle source of the GLib
// default main context. Thread-safe.
class MainQueue {
 public:
  MainQueue();
  ~MainQueue();
  MainQueue(const MainQueue&) = delete;
  MainQueue& operator=(const MainQueue&) = delete;

  // Queues the closure; fails with `kMainThreadGone` once the queue is closed.
  Status post(Closure closure);
  // Runs every queued closure (main thread). Returns how many ran.
  std::size_t drain();
  // Stops accepting work and destroys the closures still queued, unrun.
  void close();
  bool on_main_thread() const { return std::this_thread::get_id() == main_id_; }
  std::size_t pending();

 private:
  std::mutex mu_;
  std::deque<Closure> queue_;
  bool open_ = true;
  bool scheduled_ = false;
  std::thread::id main_id_;
};

// A channel that carries exactly one value from one thread to another. When the sender
// is destroyed without sending, the receiver learns that the answer was dropped.
template <typename T>
struct OneShotState {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<T> value;
  bool closed = false;
};

template <typename T>
class OneShotSender {
 public:
  explicit OneShotSender(std::shared_ptr<OneShotState<T>> s) : s_(std::move(s)) {}
  OneShotSender(OneShotSender&&) = default;
  OneShotSender& operator=(OneShotSender&&) = default;
  ~OneShotSender() { finish(std::nullopt); }
  void send(T value) { finish(std::move(value)); }

 private:
  void finish(std::optional<T> value) {
    if (!s_) return;
    {
      std::lock_guard lock(s_->mu);
      if (!s_->closed) {
        s_->value = std::move(value);
        s_->closed = true;
      }
    }
    s_->cv.notify_all();
    s_.reset();
  }
  std::shared_ptr<OneShotState<T>> s_;
};

template <typename T>
class OneShotReceiver {
 public:
  explicit OneShotReceiver(std::shared_ptr<OneShotState<T>> s) : s_(std::move(s)) {}
  // Blocks until the value is sent (the value) or the sender is dropped (nothing).
  std::optional<T> wait() {
    std::unique_lock lock(s_->mu);
    s_->cv.wait(lock, [&] { return s_->closed; });
    return std::move(s_->value);
  }

 private:
  std::shared_ptr<OneShotState<T>> s_;
};

template <typename T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> one_shot() {
  auto s = std::make_shared<OneShotState<T>>();
  return {OneShotSender<T>(s), OneShotReceiver<T>(s)};
}

// Runs `fn` (returning Result<X> or Status) on the main thread and waits for its answer.
// A queue that refuses the closure gives its error text; a closure destroyed before it
// answered gives `dropped_text`. Called on the main thread itself, `fn` runs at once.
template <typename F>
auto call_on_main(MainQueue& queue, F fn, const std::string& dropped_text) -> decltype(fn()) {
  using R = decltype(fn());
  if (queue.on_main_thread()) return fn();
  auto [tx, rx] = one_shot<R>();
  auto posted = queue.post([fn = std::move(fn), tx = std::move(tx)]() mutable { tx.send(fn()); });
  if (!posted) return R(std::unexpect, posted.error());
  auto answer = rx.wait();
  if (!answer) return R(std::unexpect, dropped_text);
  return std::move(*answer);
}

}  // namespace kestrune::shell
