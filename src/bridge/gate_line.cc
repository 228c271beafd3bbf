/*
 * Runs work items one at a time. enter either claims the line and hands a draining loop to start,
 * or queues the work. run_from then runs the queued items one after another on that thread, and
 * clears running_ under mu_ only when waiting_ is empty.
 */
#include "bridge/gate_line.h"
#include "os/program_output.h"

#include <cstdio>
#include <exception>
#include <utility>

namespace kestrune::bridge {

void GateLine::enter(const std::shared_ptr<GateLine>& line, Work work, const Start& start) {
  {
    std::lock_guard lock(line->mu_);
    if (line->running_) {
      line->waiting_.push_back(std::move(work));
      return;
    }
    line->running_ = true;
  }
  // Called outside the lock, because work run inline by start would deadlock when run_from takes
  // mu_.
  start([line, work = std::move(work)]() mutable { run_from(line, std::move(work)); });
}

std::size_t GateLine::length() {
  std::lock_guard lock(mu_);
  return waiting_.size() + (running_ ? 1 : 0);
}

void GateLine::run_from(const std::shared_ptr<GateLine>& line, Work work) {
  for (;;) {
    try {
      work();
    } catch (const std::exception& e) {
      os::print_error("kestrune: a sensor request failed: %s\n", e.what());
    } catch (...) {
      os::print_error("kestrune: a sensor request failed\n");
    }
    work = nullptr;  // what it holds goes before the next one runs
    std::lock_guard lock(line->mu_);
    // Checking and clearing under one lock means a concurrent enter either queues first or sees
    // running_ false.
    if (line->waiting_.empty()) {
      line->running_ = false;
      return;
    }
    work = std::move(line->waiting_.front());
    line->waiting_.pop_front();
  }
}

}  // namespace kestrune::bridge
