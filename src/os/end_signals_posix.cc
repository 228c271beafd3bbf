// Linux implementation of the end signals: handlers that keep the first signal and wake
// a pipe, installed once and never removed, and the signal state around forks.
#include "os/end_signals.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include "os/process.h"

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

// Forks made by libraries (GLib's spawns, the web view's processes) go through these:
// the signals stay blocked across the fork, and the child drops the program's handlers
// before it gets the forking thread's mask back. Only async-signal-safe calls here.
thread_local sigset_t mask_before_fork;

void before_fork() { mask_before_fork = hold_signals_for_fork(); }

void after_fork_in_parent() { release_signals_after_fork(mask_before_fork); }

void after_fork_in_child() {
  struct sigaction standard {};
  standard.sa_handler = SIG_DFL;
  sigemptyset(&standard.sa_mask);
  for (int signal : kEndSignals) {
    struct sigaction current {};
    if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == on_end_signal) {
      ::sigaction(signal, &standard, nullptr);
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &mask_before_fork, nullptr);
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
    ::pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
    struct sigaction action {};
    action.sa_handler = on_end_signal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (int signal : kEndSignals) sigaddset(&action.sa_mask, signal);
    for (int signal : kEndSignals) {
      // The terminal's hang-up or interrupt that its starter ignores is no request to end
      // this program.
      struct sigaction current {};
      if (signal != SIGTERM && ::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
      ::sigaction(signal, &action, nullptr);
    }
  });
}

int first_end_signal() { return first_signal.load(); }

int end_signal_notifier() { return notify_read.load(); }

void drain_end_signal_notifier() {
  const int fd = notify_read.load();
  if (fd < 0) return;
  // Bounded: a writer that never stops costs the caller one pass, not its loop.
  char bytes[256];
  for (int pass = 0; pass < 16 && ::read(fd, bytes, sizeof bytes) > 0; ++pass) {
  }
}

sigset_t end_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : kEndSignals) sigaddset(&set, signal);
  return set;
}

sigset_t hold_signals_for_fork() {
  sigset_t all, previous;
  sigfillset(&all);
  sigemptyset(&previous);
  ::pthread_sigmask(SIG_BLOCK, &all, &previous);
  return previous;
}

void release_signals_after_fork(const sigset_t& previous) { ::pthread_sigmask(SIG_SETMASK, &previous, nullptr); }

namespace {

[[noreturn]] void end_now(int signal) {
  end_program_children();
  std::_Exit(128 + signal);
}

}  // namespace

ExitOnEndSignal::ExitOnEndSignal() {
  stop_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  const int stop = stop_;
  try {
    watcher_ = std::thread([stop] {
      for (;;) {
        // Without a notifier (none yet, or the system gave no pipe) the first signal is
        // looked for now and then.
        const int notifier = end_signal_notifier();
        struct pollfd fds[2] = {{notifier, POLLIN, 0}, {stop, POLLIN, 0}};
        const int ready = ::poll(fds, 2, notifier < 0 || stop < 0 ? 100 : -1);
        if (ready < 0 && errno != EINTR) return;
        if (const int signal = first_end_signal(); signal != 0) end_now(signal);
        if (fds[1].revents != 0) return;
        if (fds[0].revents != 0) drain_end_signal_notifier();
      }
    });
  } catch (const std::system_error&) {
    // No thread to act on them: the end signals keep their default actions.
    return;
  }
  catch_end_signals();
}

ExitOnEndSignal::~ExitOnEndSignal() {
  if (stop_ >= 0) {
    const std::uint64_t one = 1;
    (void)!::write(stop_, &one, sizeof one);
  }
  if (watcher_.joinable()) watcher_.join();
  if (stop_ >= 0) ::close(stop_);
}

}  // namespace kestrune::os
