#pragma once

// The line in front of the sensor-request gate. Page requests that need the gate wait
// here as queued work, not as threads: one at a time goes on to take the gate (on the
// blocking-pool thread it is handed to then), the next once it has finished. So any
// number of requests may wait behind a sensor that does not answer while they hold
// no thread of either pool, and the work that never waits for the gate goes on:
// device simulation on the blocking pool; the capability query, the preview
// invalidation and the tray commands on the command pool.

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace kestrune::bridge {

class GateLine {
 public:
  using Work = std::move_only_function<void()>;
  // Hands work to a thread that may block for as long as the work runs.
  using Start = std::function<void(Work)>;

  // Runs `work` through `start` at once when the line is empty; otherwise queues it,
  // to run on the thread of the work before it once that has finished. Work that
  // throws counts as finished.
  static void enter(const std::shared_ptr<GateLine>& line, Work work, const Start& start);

  // Work queued or running (for tests).
  std::size_t length();

 private:
  static void run_from(const std::shared_ptr<GateLine>& line, Work work);

  std::mutex mu_;
  bool running_ = false;
  std::deque<Work> waiting_;
};

}  // namespace kestrune::bridge
