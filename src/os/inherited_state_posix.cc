// Linux implementation of putting right the inherited process state.
#include "os/inherited_state.h"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <vector>

namespace kestrune::os {
namespace {

// Caught rather than ignored: an ignored signal stays ignored across exec, a caught one
// is back at its default action in every child, whoever starts it (the web engine's
// processes included). The write that set it off fails with EFBIG.
void on_file_size_limit(int) {}

void open_standard_descriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lowest free number: this one, since those below it are open by now.
    const int null_fd = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (null_fd >= 0 && null_fd != fd) {
      ::dup2(null_fd, fd);
      ::close(null_fd);
    }
  }
}

}  // namespace

void disarm_interval_timers() {
  const itimerval off{};
  for (int which : {ITIMER_REAL, ITIMER_VIRTUAL, ITIMER_PROF}) ::setitimer(which, &off, nullptr);
}

void take_back_inherited_state() {
  open_standard_descriptors();
  disarm_interval_timers();

  struct sigaction action {};
  sigemptyset(&action.sa_mask);
  action.sa_handler = on_file_size_limit;
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGXFSZ, &action, nullptr);

  action.sa_handler = SIG_DFL;
  action.sa_flags = 0;
  ::sigaction(SIGCHLD, &action, nullptr);

  sigset_t handled;
  sigemptyset(&handled);
  for (int signal : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&handled, signal);
  ::sigprocmask(SIG_UNBLOCK, &handled, nullptr);
}

std::optional<std::uint64_t> descriptor_limit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

namespace {

std::optional<std::uint64_t> inherited_limit(int resource) {
  struct rlimit limit {};
  if (::getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

// Each probing thread waits on the gate, which the caller holds until all are started.
void* wait_at_gate(void* gate) {
  static_cast<std::mutex*>(gate)->lock();
  static_cast<std::mutex*>(gate)->unlock();
  return nullptr;
}

}  // namespace

std::optional<std::uint64_t> process_limit() { return inherited_limit(RLIMIT_NPROC); }

std::optional<std::uint64_t> file_size_limit() { return inherited_limit(RLIMIT_FSIZE); }

std::size_t room_for_threads(std::size_t wanted) {
  std::mutex gate;
  gate.lock();
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) {
    gate.unlock();
    return 0;
  }
  // The smallest stack: the probe asks the limit of processes, not the memory.
  (void)pthread_attr_setstacksize(&attr, PTHREAD_STACK_MIN);
  std::vector<pthread_t> started;
  started.reserve(wanted);
  while (started.size() < wanted) {
    pthread_t thread;
    if (pthread_create(&thread, &attr, wait_at_gate, &gate) != 0) break;
    started.push_back(thread);
  }
  pthread_attr_destroy(&attr);
  gate.unlock();
  for (pthread_t thread : started) pthread_join(thread, nullptr);
  return started.size();
}

}  // namespace kestrune::os
