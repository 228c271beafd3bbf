// kestrune-hook against the signals that reach a process without anyone sending them: a
// file-size limit and interval timers it inherits, a terminal it uses from a background
// process group. Whatever it was handed, the hook answers (or leaves its status in the
// receipt) and ends with exit code 0; it is never ended or stopped by such a signal.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/build_info.h"
#include "common/testing.h"

namespace hook_signals {

namespace fs = std::filesystem;
using kestrune::testing::read_file;
using kestrune::testing::write_file;

const std::string kHookProgram = KESTRUNE_BUILD_DIR "/kestrune-hook";
const std::string kManagedCommand = KESTRUNE_FAKES_DIR "/hook-command";

// What a run ended with besides an exit code: stopped (and then killed), or still running
// past the safety net (killed too).
constexpr int kStopped = -3;
constexpr int kHung = -2;
// The exit code by which the session leader of a terminal run says that the hook stopped.
constexpr int kLeaderSawStop = 250;

// How the hook is started: what it inherits besides its arguments and environment.
struct Start {
  std::vector<std::string> args;
  std::vector<std::string> env;
  int input = -1;   // standard input; the null device when -1
  int output = -1;  // standard output
  int error = -1;   // standard error
  std::optional<rlim_t> file_size_limit;
  int timer = -1;  // an interval timer (ITIMER_*) armed with `timer_value` just before the start
  itimerval timer_value{};
  // A soft processor-time limit of one second, this much of which is spent before the
  // start (the limit counts the time before an exec): the hook passes it during its work.
  long spent_before_limit_ns = 0;
  std::vector<int> ignored;  // signals handed over ignored
  // A terminal (open here without becoming ours): the hook runs in a background process
  // group of a session that has it as its controlling terminal.
  int terminal = -1;
};

Start with_file_size_limit(rlim_t bytes) {
  Start s;
  s.file_size_limit = bytes;
  return s;
}

Start with_timer(int which, itimerval value) {
  Start s;
  s.timer = which;
  s.timer_value = value;
  return s;
}

Start near_processor_limit() {
  Start s;
  s.spent_before_limit_ns = 950'000'000;
  return s;
}

std::string hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) out += {digits[b >> 4], digits[b & 15]};
  return out;
}

std::vector<char*> c_strings(std::vector<std::string>& items) {
  std::vector<char*> out;
  for (auto& item : items) out.push_back(item.data());
  out.push_back(nullptr);
  return out;
}

// In a child after fork: only calls that are safe there.
[[noreturn]] void exec_hook(const Start& s, char* const* argv, char* const* envp) {
  int null_fd = open("/dev/null", O_RDWR);
  dup2(s.input >= 0 ? s.input : null_fd, STDIN_FILENO);
  dup2(s.output >= 0 ? s.output : null_fd, STDOUT_FILENO);
  dup2(s.error >= 0 ? s.error : null_fd, STDERR_FILENO);
  if (s.file_size_limit) {
    rlimit limit{*s.file_size_limit, RLIM_INFINITY};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
  }
  for (int sig : s.ignored) signal(sig, SIG_IGN);
  if (s.spent_before_limit_ns > 0) {
    rlimit limit{1, RLIM_INFINITY};
    if (setrlimit(RLIMIT_CPU, &limit) != 0) _exit(126);
    for (timespec used{}; clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used) == 0 && used.tv_nsec < s.spent_before_limit_ns && used.tv_sec == 0;) {
    }
  }
  if (s.timer >= 0 && setitimer(s.timer, &s.timer_value, nullptr) != 0) _exit(126);
  execve(kHookProgram.c_str(), argv, envp);
  _exit(127);
}

// Runs the hook to its end: its exit code, 128 and the signal that ended it, kStopped or
// kHung; `usage`, when given, receives the processor time of the hook and what it waited for.
int run_hook(const Start& s, rusage* usage = nullptr) {
  std::vector<std::string> args = {kHookProgram};
  args.insert(args.end(), s.args.begin(), s.args.end());
  std::vector<std::string> env = s.env;
  auto argv = c_strings(args);
  auto envp = c_strings(env);
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (s.terminal < 0) exec_hook(s, argv.data(), envp.data());
    // The session leader: the terminal's foreground group is its own; the hook's group is
    // another one of the session, in the background (and not orphaned: the leader is its
    // parent in the same session).
    if (setsid() < 0 || ioctl(s.terminal, TIOCSCTTY, 0) != 0) _exit(126);
    const pid_t hook = fork();
    if (hook < 0) _exit(126);
    if (hook == 0) {
      setpgid(0, 0);
      exec_hook(s, argv.data(), envp.data());
    }
    setpgid(hook, hook);
    int status = 0;
    while (waitpid(hook, &status, WUNTRACED) < 0) {
      if (errno != EINTR) _exit(126);
    }
    if (WIFSTOPPED(status)) {
      kill(hook, SIGKILL);
      waitpid(hook, &status, 0);
      _exit(kLeaderSawStop);
    }
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  }
  // (A safety net: a terminal run's hook, left in an orphaned group when its session
  // leader is killed, is ended by the kernel's hang-up if it is stopped.)
  const bool ended = kestrune::testing::wait_until_gone(pid, std::chrono::minutes(1));
  if (!ended) kill(pid, SIGKILL);
  int status = 0;
  rusage used{};
  if (wait4(pid, &status, 0, &used) < 0) return -1;
  if (usage != nullptr) *usage = used;
  if (!ended) return kHung;
  if (WIFEXITED(status)) return WEXITSTATUS(status) == kLeaderSawStop && s.terminal >= 0 ? kStopped : WEXITSTATUS(status);
  return 128 + WTERMSIG(status);
}

// The two ends of a new terminal, the far one in a mode of the caller's choosing.
struct Terminal {
  int near = -1, far = -1;
  explicit Terminal(bool stop_background_writes) {
    near = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[128] = {};
    if (near < 0 || grantpt(near) != 0 || unlockpt(near) != 0 || ptsname_r(near, name, sizeof name) != 0) return;
    far = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios mode{};
    if (far < 0 || tcgetattr(far, &mode) != 0) return;
    if (stop_background_writes) mode.c_lflag |= TOSTOP;
    tcsetattr(far, TCSANOW, &mode);
  }
  ~Terminal() {
    if (far >= 0) close(far);
    if (near >= 0) close(near);
  }
  // What was written to the terminal (once every writer has ended).
  std::string written() const {
    std::string out;
    fcntl(near, F_SETFL, fcntl(near, F_GETFL) | O_NONBLOCK);
    char buffer[4096];
    for (ssize_t n; (n = read(near, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<size_t>(n));
    return out;
  }
};

struct HookSignals : ::testing::Test {
  kestrune::testing::TempDir tmp{"kestrune-hook-signals"};
  fs::path receipts = tmp / "receipts";
  fs::path record = tmp / "record";
  fs::path printed = tmp / "printed";
  fs::path descriptor = tmp / "hook.json";
  fs::path config = tmp / "sensor.yaml";

  void SetUp() override {
    fs::create_directories(receipts);
    fs::create_directories(record);
    // Nothing listens there: a run that gets as far as posting fails.
    write_file(config, "listen: 127.0.0.1:9\n");
  }

  // Arguments and environment of a hook run: a managed command prints `answer` after
  // `sleep_ms` (managed), or the event goes to the sensor (direct).
  void hook_run(Start& s, bool managed, const std::string& answer = "", int sleep_ms = 0) {
    nlohmann::json d = {{"seconds", 60}, {"agent", "claude"}, {"event", "Stop"}, {"directory", receipts.string()}};
    s.env = {"PATH=/usr/bin:/bin", "HOME=" + tmp.path().string()};
    if (managed) {
      d["args"] = {kManagedCommand};
      write_file(printed, answer);
      s.env.insert(s.env.end(), {"KESTRUNE_MANAGED_BRIDGE=yes", "HOOK_COMMAND_OUTPUT=" + printed.string(),
                                 "HOOK_COMMAND_SLEEP_MS=" + std::to_string(sleep_ms)});
    } else {
      d["sensor_config"] = config.string();
    }
    write_file(descriptor, d.dump());
    s.args = {"--kestrune-hook", hex(descriptor.string())};
  }

  // The status in the name of the one receipt the run leaves (its report process may
  // still be on its way).
  std::string receipt_status() {
    std::vector<std::string> names;
    kestrune::testing::wait_for_file(receipts / "any", [&] {
      names.clear();
      for (const auto& e : fs::directory_iterator(receipts)) names.push_back(e.path().filename().string());
      return !names.empty();
    });
    if (names.size() != 1) return "<" + std::to_string(names.size()) + " receipts>";
    fs::remove(receipts / names[0]);
    std::vector<std::string> parts;
    std::stringstream ss(names[0]);
    for (std::string part; std::getline(ss, part, '.');) parts.push_back(part);
    return parts.size() == 6 ? parts[3] : "<bad name " + names[0] + ">";
  }
};

TEST_F(HookSignals, InheritedLimitsTimersAndTerminalNeverEndOrStopTheHook) {
  const std::string answer = R"({"decision":"allow"})";
  // An answer of 4 MiB that takes the hook well over 50 ms of processor time to read: a
  // couple of million numbers.
  std::string big = R"({"a":[0)";
  while (big.size() < 4 * 1024 * 1024 - 4) big += ",0";
  big += "]}";
  const std::string version_line = "kestrune " + std::string(kestrune::app_version()) + "\n";
  // A timer's first expiry comes long after the hook has started, and again and again
  // while it works.
  const itimerval wall_clock{{0, 20'000}, {0, 300'000}};
  const itimerval processor{{0, 10'000}, {0, 50'000}};

  enum class Run { Version, Managed, Direct };
  enum class Tty { None, Input, Output };
  struct Case {
    std::string name;
    Run run;
    std::string printed;  // by the managed command
    int sleep_ms;         // of the managed command
    Start inherited;
    Tty terminal;
    std::string out;
    std::string status;  // empty: no receipt
  } cases[] = {
      // The answer stops at the limit: the write failed.
      {"file-size limit, an answer to a file", Run::Managed, answer, 0, with_file_size_limit(8), Tty::None,
       answer.substr(0, 8), "1"},
      {"file-size limit, the version to a file", Run::Version, "", 0, with_file_size_limit(8), Tty::None,
       version_line.substr(0, 8), ""},
      {"processor-time limit", Run::Managed, big, 0, near_processor_limit(), Tty::None, big, "0"},
      {"wall-clock interval timer", Run::Managed, answer, 1000, with_timer(ITIMER_REAL, wall_clock),
       Tty::None, answer, "0"},
      {"processor-time interval timer", Run::Managed, big, 0, with_timer(ITIMER_VIRTUAL, processor),
       Tty::None, big, "0"},
      {"profiling interval timer", Run::Managed, big, 0, with_timer(ITIMER_PROF, processor), Tty::None,
       big, "0"},
      // The event cannot be read from the background: the run fails.
      {"reads the terminal from the background", Run::Direct, "", 0, Start(), Tty::Input, "", "1"},
      {"writes the terminal from the background", Run::Managed, answer, 0, Start(), Tty::Output, answer, "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Terminal terminal(c.terminal == Tty::Output);
    ASSERT_GE(terminal.far, 0);
    Start s = c.inherited;
    if (c.run == Run::Version) {
      s.args = {"version"};
    } else {
      hook_run(s, c.run == Run::Managed, c.printed, c.sleep_ms);
    }
    const fs::path out_file = tmp / "out", err_file = tmp / "err";
    const int out = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    s.output = c.terminal == Tty::Output ? terminal.far : out;
    s.error = err;
    if (c.terminal != Tty::None) s.terminal = terminal.far;
    if (c.terminal == Tty::Input) s.input = terminal.far;
    // A timer or limit is due at a set time after the start: a start that took longer
    // (a loaded machine) meets it before the hook's first step, where nothing of the hook
    // runs yet. Such a run, whose managed command never started, proves nothing and is
    // run again with more room; so is a run that ended before the limit was reached.
    const bool timed = s.timer >= 0 || s.spent_before_limit_ns > 0;
    int code = -1;
    for (int attempt = 0; attempt < 10; ++attempt) {
      const fs::path started = tmp / ("started-" + std::to_string(attempt));
      fs::create_directories(started);
      Start run = s;
      if (timed) run.env.push_back("HOOK_COMMAND_RECORD=" + started.string());
      rusage used{};
      code = run_hook(run, &used);
      if (!timed) break;
      const bool reached_its_work = fs::exists(started / "argv");
      const double seconds = static_cast<double>(used.ru_utime.tv_sec + used.ru_stime.tv_sec) +
                             static_cast<double>(used.ru_utime.tv_usec + used.ru_stime.tv_usec) / 1e6;
      const bool limit_reached = s.spent_before_limit_ns == 0 || seconds >= 1.0;
      if (reached_its_work && limit_reached) break;
      ASSERT_LT(attempt, 9) << "the run never met its timer or limit in its work";
      if (!reached_its_work) {
        const long long first_us = (s.timer_value.it_value.tv_sec * 1'000'000LL + s.timer_value.it_value.tv_usec) * 3 / 2;
        s.timer_value.it_value = {static_cast<time_t>(first_us / 1'000'000), static_cast<suseconds_t>(first_us % 1'000'000)};
        s.spent_before_limit_ns -= 100'000'000;
      } else {
        s.spent_before_limit_ns += (1'000'000'000 - s.spent_before_limit_ns) / 2;
        if (!c.status.empty()) receipt_status();  // the finished run's, out of the next one's way
      }
      // The answer files are written again by the next run, from their start.
      for (int fd : {out, err}) {
        ASSERT_EQ(ftruncate(fd, 0), 0);
        ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
      }
    }
    close(out);
    close(err);
    EXPECT_EQ(code, 0);
    const std::string got = c.terminal == Tty::Output ? terminal.written() : read_file(out_file);
    EXPECT_EQ(got.size(), c.out.size());
    EXPECT_TRUE(got == c.out) << got.substr(0, 200);
    EXPECT_EQ(read_file(err_file), "");
    if (code == 0 && !c.status.empty()) {
      EXPECT_EQ(receipt_status(), c.status);
    }
  }
}

TEST_F(HookSignals, ChildrenGetTheDefaultActionsBack) {
  // What the hook sets aside for itself, handed to it ignored as well (as some agents'
  // runtimes start their children): its managed command gets each one's default action.
  const int set_aside[] = {SIGPIPE, SIGXFSZ, SIGXCPU, SIGALRM, SIGVTALRM, SIGPROF, SIGTTIN, SIGTTOU};
  Start s;
  hook_run(s, true, "{}");
  s.env.push_back("HOOK_COMMAND_RECORD=" + record.string());
  s.ignored.assign(std::begin(set_aside), std::end(set_aside));
  // Children stay waitable however the hook was started.
  s.ignored.push_back(SIGCHLD);
  const fs::path out_file = tmp / "out";
  s.output = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  EXPECT_EQ(run_hook(s), 0);
  close(s.output);
  EXPECT_EQ(read_file(out_file), "{}");
  EXPECT_EQ(receipt_status(), "0");
  const std::string mask_text = read_file(record / "sigign");
  ASSERT_FALSE(mask_text.empty());
  const unsigned long long mask = std::stoull(mask_text, nullptr, 16);
  for (int sig : s.ignored) EXPECT_EQ(mask & (1ull << (sig - 1)), 0u) << "signal " << sig << " stays ignored";
}

}  // namespace hook_signals
