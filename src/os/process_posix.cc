// Linux implementation of a started child's handles and of waiting for its end:
// polls that leave it unreaped, exit notifiers, and reaping.
#include "os/process.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "os/process_posix.h"

namespace kestrune::os {

namespace {

std::uint32_t code_from_status(int status) {
  if (WIFEXITED(status)) {
    return static_cast<std::uint32_t>(WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) {
    return 128u + static_cast<std::uint32_t>(WTERMSIG(status));
  }
  return 1;
}

std::uint32_t code_from_siginfo(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) {
    return static_cast<std::uint32_t>(info.si_status);
  }
  return 128u + static_cast<std::uint32_t>(info.si_status);
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    reset(other.release());
  }
  return *this;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) {
    ::close(fd_);
  }
  fd_ = fd;
}

Child::Child(Child&& other) noexcept
    : pid(std::exchange(other.pid, -1)),
      stdin_pipe(std::move(other.stdin_pipe)),
      stdout_pipe(std::move(other.stdout_pipe)),
      stderr_pipe(std::move(other.stderr_pipe)),
      reaped_code(std::exchange(other.reaped_code, std::nullopt)),
      tree_mark(std::move(other.tree_mark)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    this->~Child();
    new (this) Child(std::move(other));
  }
  return *this;
}

Child::~Child() {
  stdin_pipe.reset();
  stdout_pipe.reset();
  stderr_pipe.reset();
  if (pid > 0 && !reaped_code) {
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) {
      detail::forget_child(pid);
      int status = 0;
      ::waitpid(pid, &status, WNOHANG);
    }
  }
}

std::expected<std::optional<std::uint32_t>, std::string> poll_exit(const Child& child) {
  if (child.reaped_code) {
    return child.reaped_code;
  }
  if (child.pid <= 0) {
    return std::unexpected(detail::error_text(ECHILD));
  }
  siginfo_t info;
  for (;;) {
    std::memset(&info, 0, sizeof info);
    if (waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
      break;
    }
    if (errno != EINTR) {
      return std::unexpected(detail::error_text(errno));
    }
  }
  if (info.si_pid == 0) {
    return std::optional<std::uint32_t>();
  }
  return std::optional<std::uint32_t>(code_from_siginfo(info));
}

UniqueFd exit_notifier(const Child& child) {
  // The child is unreaped, so its process ID cannot have been given to another process.
  if (child.pid <= 0 || child.reaped_code) return UniqueFd();
  return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, child.pid, 0)));
}

void wait_readable(std::span<const int> fds, std::chrono::nanoseconds at_most) {
  if (at_most <= std::chrono::nanoseconds::zero()) return;
  std::vector<pollfd> set;
  for (int fd : fds) {
    if (fd >= 0) set.push_back(pollfd{fd, POLLIN, 0});
  }
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(at_most);
  const timespec limit{static_cast<time_t>(seconds.count()),
                       static_cast<long>((at_most - seconds).count())};
  // A signal ends the wait early; the caller's loop checks its state and waits again.
  (void)ppoll(set.data(), set.size(), &limit, nullptr);
}

void wait_for_exit(const Child& child, std::chrono::nanoseconds at_most) {
  const UniqueFd exited = exit_notifier(child);
  const int fds[] = {exited.get()};
  wait_readable(fds, at_most);
}

std::expected<std::uint32_t, std::string> wait_exit(Child& child) {
  if (child.reaped_code) {
    return *child.reaped_code;
  }
  if (child.pid <= 0) {
    return std::unexpected(detail::error_text(ECHILD));
  }
  // Waits without reaping first: the child is forgotten by the program's end only
  // once it has ended.
  for (;;) {
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOWAIT) == 0) {
      break;
    }
    if (errno != EINTR) {
      return std::unexpected(detail::error_text(errno));
    }
  }
  detail::forget_child(child.pid);
  int status = 0;
  for (;;) {
    if (::waitpid(child.pid, &status, 0) == child.pid) {
      break;
    }
    if (errno != EINTR) {
      return std::unexpected(detail::error_text(errno));
    }
  }
  child.reaped_code = code_from_status(status);
  return *child.reaped_code;
}

}  // namespace kestrune::os
