#include "os/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <linux/close_range.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <sstream>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "os/random.h"
#include "os/run_mark.h"

extern char** environ;

namespace kestrune::os {
namespace {

std::string error_text(int err) { return std::system_category().message(err); }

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

struct ProcInfo {
  pid_t ppid = 0;
  pid_t pgrp = 0;
  char state = '?';
  std::optional<std::uint64_t> start;  // clock ticks after boot (field 22)
};

// Reads the parent, group and state of a process from /proc/<pid>/stat.
bool read_proc_stat(pid_t pid, ProcInfo& out) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  char buf[1024];
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) {
    return false;
  }
  buf[n] = '\0';
  // The command name may hold anything, even ')': the fields start after the last one.
  const char* close_paren = std::strrchr(buf, ')');
  if (close_paren == nullptr) {
    return false;
  }
  char state = '?';
  int ppid = 0;
  int pgrp = 0;
  unsigned long long start = 0;
  // Fields 3 to 5, then 16 skipped, then the start time (field 22).
  const int read = std::sscanf(close_paren + 1,
                               " %c %d %d %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %llu",
                               &state, &ppid, &pgrp, &start);
  if (read < 3) {
    return false;
  }
  out.state = state;
  out.ppid = ppid;
  out.pgrp = pgrp;
  if (read == 4) {
    out.start = start;
  }
  return true;
}

bool ended_state(char state) { return state == 'Z' || state == 'X' || state == 'x'; }

// True when the process's environment carries `mark` among its tree marks.
bool environ_has_mark(pid_t pid, const std::string& mark) {
  const std::string prefix = std::string(kTreeMarkVariable) + "=";
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/environ", static_cast<int>(pid));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  std::string data;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    data.append(buf, static_cast<std::size_t>(n));
    if (data.size() > (1u << 20)) {
      break;
    }
  }
  ::close(fd);
  std::size_t start = 0;
  while (start < data.size()) {
    std::size_t end = data.find('\0', start);
    if (end == std::string::npos) {
      end = data.size();
    }
    const std::string_view item = std::string_view(data).substr(start, end - start);
    if (item.starts_with(prefix)) {
      // A space-separated list of marks.
      std::string_view marks = item.substr(prefix.size());
      while (!marks.empty()) {
        const auto space = marks.find(' ');
        if (marks.substr(0, space) == mark) {
          return true;
        }
        if (space == std::string_view::npos) {
          break;
        }
        marks.remove_prefix(space + 1);
      }
    }
    start = end + 1;
  }
  return false;
}

// Every live process of the tree of the child `leader` with the tree mark `mark`,
// the child itself included while it runs.
std::set<pid_t> find_tree(pid_t leader, const std::string& mark) {
  std::unordered_map<pid_t, ProcInfo> all;
  if (DIR* dir = opendir("/proc")) {
    while (dirent* entry = readdir(dir)) {
      char* end = nullptr;
      const long pid = std::strtol(entry->d_name, &end, 10);
      if (end == entry->d_name || *end != '\0' || pid <= 0) {
        continue;
      }
      ProcInfo info;
      if (read_proc_stat(static_cast<pid_t>(pid), info)) {
        all.emplace(static_cast<pid_t>(pid), info);
      }
    }
    closedir(dir);
  }
  const pid_t self = getpid();
  std::set<pid_t> tree;
  for (const auto& [pid, info] : all) {
    if (pid == self) {
      continue;
    }
    if (pid == leader || info.pgrp == leader ||
        (!mark.empty() && !ended_state(info.state) && environ_has_mark(pid, mark))) {
      tree.insert(pid);
    }
  }
  // Descendants through parent links, of the child and of every member found so far.
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, info] : all) {
      if (pid != self && !tree.contains(pid) && tree.contains(info.ppid)) {
        tree.insert(pid);
        grew = true;
      }
    }
  }
  std::set<pid_t> live;
  for (pid_t pid : tree) {
    if (!ended_state(all[pid].state)) {
      live.insert(pid);
    }
  }
  return live;
}

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

bool process_alive_here(pid_t pid);

// Kills the tree of the unreaped child `leader` until none of it is left.
void kill_tree_of(pid_t leader, const std::string& mark) {
  // Killing and rescanning until nothing is left catches processes that fork while
  // the tree goes down; the bound only guards against a fork bomb.
  for (int round = 0; round < 64; ++round) {
    // Scan before killing: a killed parent's children lose their parent link.
    const std::set<pid_t> tree = find_tree(leader, mark);
    ::kill(-leader, SIGKILL);
    if (tree.empty()) {
      break;
    }
    for (pid_t pid : tree) {
      ::kill(pid, SIGKILL);
    }
    // SIGKILL is delivered asynchronously: wait until each has died.
    for (pid_t pid : tree) {
      for (int i = 0; i < 2000 && process_alive_here(pid); ++i) {
        sleep_ms(1);
      }
    }
  }
}

// The children that end with the program. A child stays listed until its owner is
// about to reap it, so a listed process ID always names that child (an unreaped
// child's ID is not given to another process).
struct ProgramChildren {
  std::shared_mutex starting;  // shared by each start, exclusive for the program's end
  bool ending = false;         // written under `starting` held exclusively
  std::mutex mu;               // guards `live`; the program's end holds it while it kills
  std::unordered_map<pid_t, std::string> live;  // process ID and tree mark
};

// Never destroyed: threads may still start or reap children while the program exits.
ProgramChildren& program_children() {
  static auto* children = new ProgramChildren;
  return *children;
}

// Called before a child is reaped.
void forget_child(pid_t pid) {
  ProgramChildren& children = program_children();
  std::lock_guard lock(children.mu);
  children.live.erase(pid);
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
      forget_child(pid);
      int status = 0;
      ::waitpid(pid, &status, WNOHANG);
    }
  }
}

namespace {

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
int spawn_from_descriptor(int program_fd, int run_mark_fd, const ChildStdio& stdio, char* const* argv,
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
  pid = ::fork();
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
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // With a run mark, this process stays behind as the program's keeper.
    if (run_mark_fd >= 0) {
      if (const int split = split_off_keeper(run_mark_fd); split != 0) failed(split);
    }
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
    starting = std::shared_lock(program_children().starting);
    if (program_children().ending) return std::unexpected(std::string("The program is ending."));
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
    if (int e = make_pipe(in)) return std::unexpected(error_text(e));
  }
  if (options.stdout_mode == Stdio::Pipe) {
    if (int e = make_pipe(out)) {
      close_all();
      return std::unexpected(error_text(e));
    }
  }
  if (options.stderr_mode == Stdio::Pipe) {
    if (int e = make_pipe(err)) {
      close_all();
      return std::unexpected(error_text(e));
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
    rc = spawn_from_descriptor(options.program_fd, options.run_mark_fd, stdio, argv.data(), envp.data(), pid);
  } else if (options.run_mark_fd >= 0) {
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
    return std::unexpected(error_text(rc));
  }
  if (options.ends_with_program) {
    std::lock_guard lock(program_children().mu);
    program_children().live.emplace(pid, mark);
  }
  Child child;
  child.pid = pid;
  child.stdin_pipe.reset(in.write);
  child.stdout_pipe.reset(out.read);
  child.stderr_pipe.reset(err.read);
  child.tree_mark = std::move(mark);
  return child;
}

std::expected<std::optional<std::uint32_t>, std::string> poll_exit(const Child& child) {
  if (child.reaped_code) {
    return child.reaped_code;
  }
  if (child.pid <= 0) {
    return std::unexpected(error_text(ECHILD));
  }
  siginfo_t info;
  for (;;) {
    std::memset(&info, 0, sizeof info);
    if (waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
      break;
    }
    if (errno != EINTR) {
      return std::unexpected(error_text(errno));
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
    return std::unexpected(error_text(ECHILD));
  }
  // Waits without reaping first: the child is forgotten by the program's end only
  // once it has ended.
  for (;;) {
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOWAIT) == 0) {
      break;
    }
    if (errno != EINTR) {
      return std::unexpected(error_text(errno));
    }
  }
  forget_child(child.pid);
  int status = 0;
  for (;;) {
    if (::waitpid(child.pid, &status, 0) == child.pid) {
      break;
    }
    if (errno != EINTR) {
      return std::unexpected(error_text(errno));
    }
  }
  child.reaped_code = code_from_status(status);
  return *child.reaped_code;
}

namespace {

bool process_alive_here(pid_t pid) {
  ProcInfo info;
  return read_proc_stat(pid, info) && !ended_state(info.state);
}

}  // namespace

bool process_alive(pid_t pid) { return process_alive_here(pid); }

void end_program_children() {
  ProgramChildren& children = program_children();
  std::unique_lock starting(children.starting);
  children.ending = true;
  std::lock_guard lock(children.mu);
  for (const auto& [pid, mark] : children.live) kill_tree_of(pid, mark);
}

std::optional<std::uint64_t> own_start_ticks() {
  ProcInfo info;
  if (!read_proc_stat(::getpid(), info)) {
    return std::nullopt;
  }
  return info.start;
}

bool process_instance_ended(pid_t pid, std::uint64_t start_ticks) {
  if (pid <= 0) {
    return false;
  }
  ProcInfo info;
  if (!read_proc_stat(pid, info)) {
    // Gone, when /proc no longer lists it; anything else cannot tell.
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d", static_cast<int>(pid));
    struct stat seen {};
    return ::lstat(path, &seen) != 0 && errno == ENOENT;
  }
  if (ended_state(info.state)) {
    return true;
  }
  return info.start && *info.start != start_ticks;
}

void kill_tree(Child& child) {
  if (child.pid > 0 && !child.reaped_code) {
    kill_tree_of(child.pid, child.tree_mark);
  }
  child.stdin_pipe.reset();
  if (child.pid > 0 && !child.reaped_code) {
    (void)wait_exit(child);
  }
}

std::expected<void, int> write_all(int fd, std::string_view bytes) {
  sigset_t pipe_set, old_set, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  int failure = 0;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      failure = errno;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (failure == EPIPE && !was_pending) {
    // Consume the SIGPIPE this write raised before the mask is restored.
    const timespec zero{};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  if (failure != 0) {
    return std::unexpected(failure);
  }
  return {};
}

std::size_t pipe_capacity(int fd) {
  const int size = fcntl(fd, F_GETPIPE_SZ);
  return size > 0 ? static_cast<std::size_t>(size) : 0;
}

void ignore_sigpipe() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGPIPE, &sa, nullptr);
}

}  // namespace kestrune::os
