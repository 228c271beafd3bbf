#pragma once

// Worker threads for commands and blocking work.
//
// The application has two pools (see app.h): `app.spawn(...)` runs an asynchronous
// command or a background task; `app.spawn_blocking(...)` runs blocking work (a sensor
// request, opening a link, update file work) and hands back a `Task<T>` whose `wait()`
// gives the value, or nothing when the work threw (a "failed task": callers map that to
// their own text, such as "Could not open your email app.").
//
// A pool starts a thread whenever the queued jobs outnumber its idle threads, up to
// its cap, so a task may wait for blocking work without starving the pool. Idle
// threads end after a while. Each worker thread bears the pool's name.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "shell/main_thread.h"

namespace kestrune::shell {

class TaskPool {
 public:
  TaskPool(std::string name, std::size_t max_threads);
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Runs the job on a worker. An exception that escapes the job is caught and written
  // to standard error; it never ends the process.
  void spawn(Closure job);

  // Workers waiting for a job (for tests).
  std::size_t idle_threads() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

// The outcome of a job handed to a pool: its value, or nothing when it threw.
template <typename T>
class Task {
 public:
  explicit Task(OneShotReceiver<T> rx) : rx_(std::move(rx)) {}
  std::optional<T> wait() { return rx_.wait(); }

 private:
  OneShotReceiver<T> rx_;
};

template <typename F>
auto spawn_task(TaskPool& pool, F fn) -> Task<decltype(fn())> {
  using T = decltype(fn());
  auto [tx, rx] = one_shot<T>();
  pool.spawn([fn = std::move(fn), tx = std::move(tx)]() mutable {
    // A throwing job drops `tx` unsent: the waiter sees a failed task.
    tx.send(fn());
  });
  return Task<T>(std::move(rx));
}

}  // namespace kestrune::shell
