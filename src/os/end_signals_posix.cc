// Linux implementation of the end signals: handlers that keep the first signal and wake
// a pipe, installed once and never removed.
#include "os/end_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

namespace kestrune::os {
namespace {

constexpr int kEndSignals[] = {SIGTERM, SIGINT, SIGHUP};

std::atomic<int> first_signal{0};
// The pipe's ends; the handler writes one byte to it, once, for the first signal.
std::atomic<int> notify_read{-1};
std::atomic<int> notify_write{-1};

static_assert(std::atomic<int>::is_always_lock_free, "the handler's state must be lock-free");

void on_end_signal(int signal) {
  const int saved = errno;
  int none = 0;
  if (first_signal.compare_exchange_strong(none, signal)) {
    const char byte = 1;
    const int fd = notify_write.load();
    if (fd >= 0) {
      ssize_t ignored = ::write(fd, &byte, 1);
      (void)ignored;
    }
  }
  errno = saved;
}

}  // namespace

void catch_end_signals() {
  static std::once_flag once;
  std::call_once(once, [] {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
      notify_read.store(fds[0]);
      notify_write.store(fds[1]);
    }
    struct sigaction action {};
    action.sa_handler = on_end_signal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (int signal : kEndSignals) sigaddset(&action.sa_mask, signal);
    for (int signal : kEndSignals) ::sigaction(signal, &action, nullptr);
  });
}

int first_end_signal() { return first_signal.load(); }

int end_signal_notifier() { return notify_read.load(); }

}  // namespace kestrune::os
