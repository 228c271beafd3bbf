/*
 * Implements the main-thread queue: `post` appends a closure under the mutex and schedules a
 * single idle source on the GLib default context only when none is pending. `drain`, run by that
 * source, takes the whole batch out under the lock and runs it outside the lock. `close` refuses
 * later posts, drops the batch and removes a pending source.
 */
#include "shell/main_thread.h"
#include "os/program_output.h"

#include <glib.h>

#include <cstdio>
#include <exception>

namespace kestrune::shell {

namespace {

// Each source runs once; the next `post` schedules a new one.
gboolean drain_source(gpointer data) {
  static_cast<MainQueue*>(data)->drain();
  return G_SOURCE_REMOVE;
}

}  // namespace

MainQueue::MainQueue() : main_id_(std::this_thread::get_id()) {}

MainQueue::~MainQueue() { close(); }

Status MainQueue::post(Closure closure) {
  bool schedule = false;
  {
    std::lock_guard lock(mu_);
    if (!open_) return fail(kMainThreadGone);
    queue_.push_back(std::move(closure));
    // Many posts before a drain share one idle source.
    if (!scheduled_) {
      scheduled_ = true;
      schedule = true;
    }
  }
  if (schedule) g_idle_add_full(G_PRIORITY_DEFAULT, drain_source, this, nullptr);
  return {};
}

std::size_t MainQueue::drain() {
  std::deque<Closure> batch;
  {
    std::lock_guard lock(mu_);
    // Cleared before the swap, so a closure that posts while the batch runs schedules a fresh
    // drain.
    scheduled_ = false;
    batch.swap(queue_);
  }
  std::size_t ran = 0;
  for (auto& closure : batch) {
    // Caught one by one, so a throwing closure does not stop the rest of the batch.
    try {
      closure();
    } catch (const std::exception& e) {
      os::print_error("kestrune: a main-thread task failed: %s\n", e.what());
    } catch (...) {
      os::print_error("kestrune: a main-thread task failed\n");
    }
    ++ran;
  }
  return ran;
}

std::size_t MainQueue::pending() {
  std::lock_guard lock(mu_);
  return queue_.size();
}

void MainQueue::close() {
  std::deque<Closure> dropped;
  bool was_scheduled = false;
  {
    std::lock_guard lock(mu_);
    open_ = false;
    dropped.swap(queue_);
    was_scheduled = scheduled_;
    scheduled_ = false;
  }
  // Removes the idle source that carries `this`, so `drain_source` is never run on a destroyed
  // queue, since the destructor calls `close`.
  if (was_scheduled) g_idle_remove_by_data(this);
  // `dropped` goes out of scope here: every closure is destroyed unrun.
}

}  // namespace kestrune::shell
