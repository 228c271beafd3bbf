/*
 * Keeps one update's cancel state in an atomic byte that leaves "running" only by
 * compare-exchange, and wakes waiters through a nonblocking eventfd whose counter holds wake-ups
 * until read.
 */
#include "update/cancel_flag.h"

#include <sys/eventfd.h>
#include <unistd.h>

namespace kestrune::update {

CancelFlag::CancelFlag() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

CancelFlag::~CancelFlag() {
  if (fd_ >= 0) ::close(fd_);
}

bool CancelFlag::request_cancel() {
  std::uint8_t expected = kRunning;
  if (!state_.compare_exchange_strong(expected, kCancelRequested)) return false;
  notify();
  return true;
}

bool CancelFlag::begin_installing() {
  std::uint8_t expected = kRunning;
  return state_.compare_exchange_strong(expected, kInstalling);
}

void CancelFlag::notify() {
  const std::uint64_t one = 1;
  // Without a descriptor the wake-up is dropped; the write is nonblocking and never waits.
  if (fd_ >= 0) (void)!::write(fd_, &one, sizeof one);
}

bool CancelFlag::take_wakeup() {
  std::uint64_t count = 0;
  // One read empties the whole counter, so several notifies count as one wake-up.
  return fd_ >= 0 && ::read(fd_, &count, sizeof count) == static_cast<ssize_t>(sizeof count) && count > 0;
}

}  // namespace kestrune::update
