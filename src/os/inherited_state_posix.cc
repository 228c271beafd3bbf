// Linux implementation of putting right the inherited process state.
#include "os/inherited_state.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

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

}  // namespace kestrune::os
