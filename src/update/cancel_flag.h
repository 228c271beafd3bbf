#pragma once

// The cancel record of one manual update: a state byte (0 running, 1 cancel
// requested, 2 installing) and a notifier that wakes the phase waiting on it.

#include <atomic>
#include <cstdint>
#include <string_view>

namespace kestrune::update {

inline constexpr std::string_view kCancelledText = "The update was cancelled.";

class CancelFlag {
 public:
  static constexpr std::uint8_t kRunning = 0;
  static constexpr std::uint8_t kCancelRequested = 1;
  static constexpr std::uint8_t kInstalling = 2;

  CancelFlag();
  ~CancelFlag();
  CancelFlag(const CancelFlag&) = delete;
  CancelFlag& operator=(const CancelFlag&) = delete;

  std::uint8_t state() const { return state_.load(); }

  // 0 → 1 and a wake-up for the waiting phase. False when the state was not 0.
  bool request_cancel();
  // 0 → 2: from here on the update cannot be cancelled. False when it was not 0.
  bool begin_installing();

  // A descriptor that reads as readable while a wake-up is stored; for poll().
  int notifier_fd() const { return fd_; }
  // Consumes a stored wake-up; true when there was one.
  bool take_wakeup();
  // Stores a wake-up (kept until a phase consumes it).
  void notify();

 private:
  std::atomic<std::uint8_t> state_{kRunning};
  int fd_ = -1;
};

}  // namespace kestrune::update
