// Linux implementation of the hook's programs: finding them, and the children it starts
// and waits for or leaves detached.
#include "hook/platform.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/auxv.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "hook/platform_posix.h"

extern char** environ;

namespace kestrune::hook::platform {
using namespace detail;

bool is_program_file(const std::string& path) {
  if (has_nul(path)) return false;
  struct stat st{};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

namespace {

// Without /proc: the real path of the file the kernel was asked to run (relative to the
// working folder, which the hook never changes).
Result<std::string> started_path() {
  const char* started_as = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
  if (!started_as || !*started_as) return os_failure(ENOENT);
  char* real = realpath(started_as, nullptr);
  if (!real) return os_failure(errno);
  std::string path(real);
  std::free(real);
  return path;
}

}  // namespace

Result<std::string> own_executable() {
  std::string buffer(4096, '\0');
  for (;;) {
    ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return started_path();
    if (static_cast<std::size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(n));
      return buffer;
    }
    buffer.resize(buffer.size() * 2);
  }
}

std::string folder_of(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string join_path(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  if (folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

bool is_absolute(const std::string& path) { return !path.empty() && path.front() == '/'; }

std::vector<std::string> system_program_folders() { return {}; }

namespace {

struct SpawnSetup {
  posix_spawn_file_actions_t actions{};
  posix_spawnattr_t attr{};
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    // What the hook changed for itself, and nothing else the caller handed down.
    for (int sig : kSetAsideSignals) sigaddset(&defaults, sig);
    sigaddset(&defaults, SIGCHLD);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
  }
  // The last file action: the child holds only its standard handles. The hook's own
  // descriptors are close-on-exec, but its caller may have passed it others (an agent's
  // pipe as descriptor 6); a child left holding one keeps its far end from ever
  // seeing the end of it.
  void keep_only_standard_handles() { posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1); }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

std::vector<char*> c_strings(std::vector<std::string>& items) {
  std::vector<char*> out;
  for (auto& s : items) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

Result<Child> start_with_output(const std::string& program, const std::vector<std::string>& args,
                                const std::vector<std::pair<std::string, std::string>>& extra_env) {
  if (has_nul(program)) return fail(kNulInPathText);
  for (const auto& arg : args)
    if (has_nul(arg)) return fail(kNulInArgumentText);
  for (const auto& [key, value] : extra_env)
    if (has_nul(key) || has_nul(value)) return fail(kNulInArgumentText);
  std::vector<std::string> environment;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    std::string_view name = entry.substr(0, eq);
    bool replaced = false;
    for (const auto& [key, value] : extra_env) replaced = replaced || name == key;
    if (!replaced) environment.emplace_back(entry);
  }
  for (const auto& [key, value] : extra_env) environment.push_back(key + "=" + value);

  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return os_failure(errno);
  SpawnSetup setup;
  posix_spawn_file_actions_adddup2(&setup.actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&setup.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  setup.keep_only_standard_handles();
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argv_copy = args;
  auto argv = c_strings(argv_copy);
  auto envp = c_strings(environment);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
  close(pipe_fds[1]);
  if (rc != 0) {
    close(pipe_fds[0]);
    return os_failure(rc);
  }
  return Child{pid, pipe_fds[0]};
}

void terminate_child(const Child& child) {
  if (child.pid > 0) kill(static_cast<pid_t>(child.pid), SIGKILL);
}

Result<int> wait_child(const Child& child) {
  int status = 0;
  for (;;) {
    pid_t r = waitpid(static_cast<pid_t>(child.pid), &status, 0);
    if (r >= 0) break;
    if (errno != EINTR) return os_failure(errno);
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

void close_output(Child& child) {
  if (child.output >= 0) close(child.output);
  child.output = -1;
}

namespace {

// Every descriptor from 3 on closes at the exec (the program and the report pipe still
// serve until then).
void close_all_at_exec(int program, int report) {
  if (close_range(STDERR_FILENO + 1, ~0u, CLOSE_RANGE_CLOEXEC) == 0) return;
  // A kernel without that flag: each descriptor up to the process's limit is closed now.
  struct rlimit limit {};
  const int top = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                      ? static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 20))
                      : 65536;
  for (int fd = STDERR_FILENO + 1; fd < top; ++fd)
    if (fd != program && fd != report) close(fd);
}

// The child's failure to become the program, told to the hook through `report`.
[[noreturn]] void fail_start(int report) {
  const int code = errno;
  (void)!write(report, &code, sizeof code);
  _exit(127);
}

// The child's side of a detached start, between fork and exec: only calls that are safe
// there. A failure is written to `report` (close-on-exec: an exec that succeeds closes
// it with nothing written).
[[noreturn]] void become_detached(File program, int report, char* const* argv, const char* folder) {
  // No handler of the hook's may run here, in the memory the child shares with it: each
  // is back at its default action before any signal is let through (at the exec).
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction action {};
    if (sig == SIGKILL || sig == SIGSTOP || sigaction(sig, nullptr, &action) != 0) continue;
    if (action.sa_handler != SIG_IGN && action.sa_handler != SIG_DFL) signal(sig, SIG_DFL);
  }
  for (int sig : kSetAsideSignals) signal(sig, SIG_DFL);
  signal(SIGCHLD, SIG_DFL);
  setsid();
  // Both kept clear of the standard descriptors, which are replaced next.
  if (report <= STDERR_FILENO && (report = fcntl(report, F_DUPFD_CLOEXEC, STDERR_FILENO + 1)) < 0) _exit(127);
  if (program <= STDERR_FILENO && (program = fcntl(program, F_DUPFD_CLOEXEC, STDERR_FILENO + 1)) < 0)
    fail_start(report);
  const int null_fd = open("/dev/null", O_RDWR);
  if (null_fd < 0) fail_start(report);
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
    if (dup2(null_fd, fd) < 0) fail_start(report);
  if (chdir(folder) != 0) fail_start(report);
  close_all_at_exec(program, report);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  execveat(program, "", argv, environ, AT_EMPTY_PATH);
  fail_start(report);
}

}  // namespace

Status start_detached(File program, const std::vector<std::string>& args, const std::string& folder) {
  if (program < 0) return os_failure(EBADF);
  if (has_nul(folder)) return fail(kNulInPathText);
  for (const auto& arg : args)
    if (has_nul(arg)) return fail(kNulInArgumentText);
  std::vector<std::string> argv_copy = args;
  auto argv = c_strings(argv_copy);
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return os_failure(errno);
  // As a spawn does: the child shares the hook's memory (a copy of it would cost the
  // hook more than the rest of its run) and calls only what a signal handler may, with
  // every signal held back; the hook goes on once the child has become the program (or
  // failed to), so whoever sees the hook end sees the report process running as itself.
  sigset_t all, before;
  sigfillset(&all);
  sigprocmask(SIG_SETMASK, &all, &before);
  const pid_t pid = vfork();
  if (pid == 0) become_detached(program, report[1], argv.data(), folder.c_str());
  const int fork_error = errno;
  sigprocmask(SIG_SETMASK, &before, nullptr);
  close(report[1]);
  if (pid < 0) {
    close(report[0]);
    return os_failure(fork_error);
  }
  int child_error = 0;
  ssize_t n = 0;
  do {
    n = read(report[0], &child_error, sizeof child_error);
  } while (n < 0 && errno == EINTR);
  close(report[0]);
  if (n == static_cast<ssize_t>(sizeof child_error)) return os_failure(child_error);
  return {};
}

std::string report_folder() { return "/"; }

}  // namespace kestrune::hook::platform
