// Linux implementation of starting a child: posix_spawn, or fork and execveat for a
// program given as an open file, in a process group of its own with routed standard
// streams and no inherited descriptor.
#include "os/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <linux/close_range.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "os/end_signals.h"
#include "os/process_posix.h"
#include "os/random.h"
#include "os/run_mark.h"

extern char** environ;

namespace kestrune::os {
namespace {

// Moves a descriptor above the standard three so that dup2 onto 0..2 always gives
// the child a fresh descriptor without close-on-exec.
bool lift_above_stdio(int& fd) {
  if (fd > 2) {
    return true;
  }
  const int lifted = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  fd = lifted;
  return lifted >= 0;
}

struct PipePair {
  int read = -1;
  int write = -1;
};

int make_pipe(PipePair& p) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    return errno;
  }
  p.read = fds[0];
  p.write = fds[1];
  if (!lift_above_stdio(p.read) || !lift_above_stdio(p.write)) {
    const int err = errno;
    if (p.read >= 0) ::close(p.read);
    if (p.write >= 0) ::close(p.write);
    p = {};
    return err;
  }
  return 0;
}

// How the child's standard streams are set up by `spawn_from_descriptor`.
struct ChildStdio {
  Stdio modes[3];
  int pipe_ends[3];  // the child's end of each piped stream (or the descriptor given)
};

// Starts the open file `program_fd` with the same set-up as the posix_spawn path: a
// process group of its own, every signal at its default and none blocked, the
// standard streams routed, every other descriptor closed on exec. A script keeps its
// own descriptor open: the kernel hands its interpreter the script as /dev/fd/N. A
// compiled program inherits none. With a run mark the child is the program's keeper
// (`split_off_keeper`), and the program runs as the keeper's child.
// Gives 0 or the errno of the failed start. The child runs only async-signal-safe
// calls between fork and exec.
int spawn_from_descriptor(int program_fd, const RunMark* run_mark, const ChildStdio& stdio, char* const* argv,
                          char* const* envp, pid_t& pid) {
  // A descriptor among the standard three would be replaced by a stream.
  UniqueFd lifted;
  if (program_fd < 3) {
    lifted.reset(::fcntl(program_fd, F_DUPFD_CLOEXEC, 3));
    if (!lifted) return errno;
    program_fd = lifted.get();
  }
  char magic[2] = {};
  const bool script = ::pread(program_fd, magic, sizeof magic, 0) == 2 && magic[0] == '#' && magic[1] == '!';
  PipePair report;
  if (int e = make_pipe(report)) return e;
  rlimit files{};
  const int highest = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY
                          ? static_cast<int>(std::min<rlim_t>(files.rlim_cur, 1 << 20))
                          : 1 << 16;
  // The child starts with every signal blocked: no handler of the program runs in it.
  const sigset_t mask = hold_signals_for_fork();
  pid = ::fork();
  if (pid != 0) release_signals_after_fork(mask);
  if (pid < 0) {
    const int err = errno;
    ::close(report.read);
    ::close(report.write);
    return err;
  }
  if (pid == 0) {
    auto failed = [&](int err) {
      ssize_t ignored = ::write(report.write, &err, sizeof err);
      (void)ignored;
      ::_exit(127);
    };
    if (::setpgid(0, 0) != 0) failed(errno);
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal) {
      if (signal != SIGKILL && signal != SIGSTOP) ::sigaction(signal, &standard, nullptr);
    }
    // The end signals stay blocked while a keeper splits off, so that neither the keeper
    // nor the program takes one before it is ready for it.
    const sigset_t ends = end_signal_set();
    ::sigprocmask(SIG_SETMASK, &ends, nullptr);
    // With a run mark, this process stays behind as the program's keeper.
    if (run_mark != nullptr) {
      if (const int split = split_off_keeper(run_mark->get(), run_mark->path().c_str()); split != 0) failed(split);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    const int null_flags[3] = {O_RDONLY, O_WRONLY, O_WRONLY};
    for (int target = 0; target < 3; ++target) {
      int source = -1;
      if (stdio.modes[target] == Stdio::Null) {
        source = ::open("/dev/null", null_flags[target]);
        if (source < 0) failed(errno);
      } else if (stdio.modes[target] == Stdio::Pipe) {
        source = stdio.pipe_ends[target];
      } else {
        continue;
      }
      if (source != target) {
        if (::dup2(source, target) < 0) failed(errno);
        if (stdio.modes[target] == Stdio::Null) ::close(source);
      } else if (::fcntl(target, F_SETFD, 0) != 0) {
        failed(errno);
      }
    }
    if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) != 0) {
      for (int fd = 3; fd < highest; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    if (script && ::fcntl(program_fd, F_SETFD, 0) != 0) failed(errno);
    ::syscall(SYS_execveat, program_fd, "", argv, envp, AT_EMPTY_PATH);
    failed(errno);
  }
  ::close(report.write);
  int err = 0;
  ssize_t got = 0;
  do {
    got = ::read(report.read, &err, sizeof err);
  } while (got < 0 && errno == EINTR);
  ::close(report.read);
  if (got == static_cast<ssize_t>(sizeof err)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    pid = -1;
    return err != 0 ? err : ENOEXEC;
  }
  return 0;
}

}  // namespace

std::expected<Child, std::string> spawn(const SpawnOptions& options) {
  // The program's end waits for a start under way, and none begins after it.
  std::shared_lock<std::shared_mutex> starting;
  if (options.ends_with_program) {
    starting = std::shared_lock(detail::program_children().starting);
    if (detail::program_children().ending) return std::unexpected(std::string("The program is ending."));
  }
  std::string mark;
  if (auto token = random_text(24, "0123456789abcdefghijklmnopqrstuvwxyz"); token) {
    mark = *token;
  } else {
    return std::unexpected(token.error());
  }

  PipePair in, out, err;
  auto close_all = [&] {
    for (int fd : {in.read, in.write, out.read, out.write, err.read, err.write}) {
      if (fd >= 0) ::close(fd);
    }
  };
  const bool stdin_from_fd = options.stdin_fd >= 0;
  if (!stdin_from_fd && options.stdin_mode == Stdio::Pipe) {
    if (int e = make_pipe(in)) return std::unexpected(detail::error_text(e));
  }
  if (options.stdout_mode == Stdio::Pipe) {
    if (int e = make_pipe(out)) {
      close_all();
      return std::unexpected(detail::error_text(e));
    }
  }
  if (options.stderr_mode == Stdio::Pipe) {
    if (int e = make_pipe(err)) {
      close_all();
      return std::unexpected(detail::error_text(e));
    }
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  auto route = [&](Stdio mode, int target, int pipe_end, int null_flags) {
    switch (mode) {
      case Stdio::Null:
        posix_spawn_file_actions_addopen(&actions, target, "/dev/null", null_flags, 0);
        break;
      case Stdio::Pipe:
        posix_spawn_file_actions_adddup2(&actions, pipe_end, target);
        break;
      case Stdio::Inherit:
        break;
    }
  };
  if (stdin_from_fd) {
    // dup2 onto itself clears close-on-exec as well.
    posix_spawn_file_actions_adddup2(&actions, options.stdin_fd, 0);
  } else {
    route(options.stdin_mode, 0, in.read, O_RDONLY);
  }
  route(options.stdout_mode, 1, out.write, O_WRONLY);
  route(options.stderr_mode, 2, err.write, O_WRONLY);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t all_signals;
  sigfillset(&all_signals);
  sigdelset(&all_signals, SIGKILL);
  sigdelset(&all_signals, SIGSTOP);
  posix_spawnattr_setsigdefault(&attr, &all_signals);
  sigset_t empty;
  sigemptyset(&empty);
  posix_spawnattr_setsigmask(&attr, &empty);

  std::vector<std::string> argv_store;
  argv_store.reserve(options.args.size() + 1);
  argv_store.push_back(options.program);
  for (const auto& a : options.args) argv_store.push_back(a);
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  // The mark joins those of the trees this process itself belongs to, so that a
  // tree kill further up still finds what our children start.
  std::string marks = mark;
  if (const char* inherited = std::getenv(std::string(kTreeMarkVariable).c_str());
      inherited != nullptr && inherited[0] != '\0' && std::strlen(inherited) < 4096) {
    marks = std::string(inherited) + " " + mark;
  }
  auto replaced = [&](std::string_view entry) {
    const auto eq = entry.find('=');
    const std::string_view name = entry.substr(0, eq == std::string_view::npos ? entry.size() : eq);
    if (name == kTreeMarkVariable) return true;
    for (const auto& n : options.unset_env) if (name == n) return true;
    for (const auto& [n, v] : options.set_env) if (name == n) return true;
    return false;
  };
  std::vector<std::string> env_store;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (!replaced(*e)) env_store.emplace_back(*e);
  }
  for (const auto& [n, v] : options.set_env) env_store.push_back(n + "=" + v);
  env_store.push_back(std::string(kTreeMarkVariable) + "=" + marks);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = 0;
  if (options.program_fd >= 0) {
    const ChildStdio stdio{{stdin_from_fd ? Stdio::Pipe : options.stdin_mode, options.stdout_mode, options.stderr_mode},
                           {stdin_from_fd ? options.stdin_fd : in.read, out.write, err.write}};
    rc = spawn_from_descriptor(options.program_fd, options.run_mark, stdio, argv.data(), envp.data(), pid);
  } else if (options.run_mark != nullptr) {
    rc = EINVAL;  // a run mark goes with a program started from its descriptor
  } else {
    rc = posix_spawn(&pid, options.program.c_str(), &actions, &attr, argv.data(), envp.data());
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The child's ends belong to the child now.
  for (int* fd : {&in.read, &out.write, &err.write}) {
    if (*fd >= 0) {
      ::close(*fd);
      *fd = -1;
    }
  }
  if (rc != 0) {
    close_all();
    return std::unexpected(detail::error_text(rc));
  }
  if (options.ends_with_program) {
    std::lock_guard lock(detail::program_children().mu);
    detail::program_children().live.emplace(pid, mark);
  }
  Child child;
  child.pid = pid;
  child.stdin_pipe.reset(in.write);
  child.stdout_pipe.reset(out.read);
  child.stderr_pipe.reset(err.read);
  child.tree_mark = std::move(mark);
  return child;
}

}  // namespace kestrune::os
