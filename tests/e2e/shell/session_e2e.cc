// kestrune-desktop and the session around it: the signal state, timers, limits and
// descriptors its starter hands down, and the display going away under it. Whatever it
// inherits, it reads its children's ends, can be ended by the end signals and hands its
// children a clean state; losing the display ends it in order, like a request to end.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/resource.h>
#include <sys/time.h>

#include "desktop_e2e_support.h"

namespace {

using namespace desktop_e2e;

// What else a starter may hand down: an interval timer armed just before the exec,
// soft resource limits, its standard descriptors closed.
struct Handed {
  int timer = -1;  // ITIMER_*
  itimerval timer_value{};
  std::vector<std::pair<int, rlim_t>> limits;  // RLIMIT_* and its soft value
  bool standard_closed = false;
};

Handed armed_timer(int which, itimerval value) {
  Handed handed;
  handed.timer = which;
  handed.timer_value = value;
  return handed;
}

Handed limited(int resource, rlim_t soft) {
  Handed handed;
  handed.limits = {{resource, soft}};
  return handed;
}

Handed standard_closed() {
  Handed handed;
  handed.standard_closed = true;
  return handed;
}

// Starts `argv` as `spawn` does (a new session), handing it the signals of `ignored`
// ignored and those of `blocked` blocked, and what `handed` says, as a starter with that
// state would.
pid_t spawn_inheriting(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                       const std::string& out, const std::vector<int>& ignored, const std::vector<int>& blocked,
                       const Handed& handed = {}) {
  std::vector<char*> args, envp;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  sigset_t mask;
  sigemptyset(&mask);
  for (int signal : blocked) sigaddset(&mask, signal);
  const pid_t pid = fork();
  if (pid != 0) return pid;
  // Only async-signal-safe calls from here to the exec.
  setsid();
  const int input = open("/dev/null", O_RDONLY);
  const int output = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (input < 0 || output < 0 || dup2(input, 0) < 0 || dup2(output, 1) < 0 || dup2(output, 2) < 0) _exit(127);
  if (handed.standard_closed) {
    for (int fd : {0, 1, 2, input, output}) close(fd);
  }
  for (const auto& [resource, soft] : handed.limits) {
    rlimit limit{};
    if (getrlimit(resource, &limit) != 0) _exit(127);
    limit.rlim_cur = soft;
    if (setrlimit(resource, &limit) != 0) _exit(127);
  }
  struct sigaction action {};
  sigemptyset(&action.sa_mask);
  for (int signal = 1; signal < NSIG; ++signal) {
    if (signal == SIGKILL || signal == SIGSTOP) continue;
    action.sa_handler = SIG_DFL;
    for (int i : ignored) action.sa_handler = i == signal ? SIG_IGN : action.sa_handler;
    sigaction(signal, &action, nullptr);
  }
  sigprocmask(SIG_SETMASK, &mask, nullptr);
  if (handed.timer >= 0 && setitimer(handed.timer, &handed.timer_value, nullptr) != 0) _exit(127);
  execve(args[0], args.data(), envp.data());
  _exit(127);
}

// True while the process exists and has not ended (a zombie has ended).
bool running(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

// A signal mask of /proc/<pid>/status ("SigIgn", "SigBlk", "SigCgt").
unsigned long long signal_mask(pid_t pid, const std::string& name) {
  std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(name + ":")) return std::stoull(line.substr(name.size() + 1), nullptr, 16);
  }
  return 0;
}

unsigned long long bit(int signal) { return 1ull << (signal - 1); }

// The program installed beside the fake sensor in a private home under its own X
// server: `alerts.list` is answered, `local-runtime.prepare` leaves a bridge child and a
// grandchild in a session of its own that never answer. Each call records the signal
// state it was started with.
class DesktopInASession : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path install = home_.dir / "install";
    sensor_dir_ = install / "sensor";
    fs::create_directories(sensor_dir_);
    fs::copy_file(kProgram, install / "kestrune-desktop");
    fs::copy_file(fs::path(KESTRUNE_FAKES_DIR) / "fake-sensor", sensor_dir_ / "kestrune.exe");
    std::ofstream(sensor_dir_ / "scenario.json")
        << Json{{"log", "calls.jsonl"},
                {"record_signals", true},
                {"desktop-bridge",
                 {{"alerts.list", {{"reply", {{"ok", true}, {"data", {{"supported", true}, {"items", Json::array()}}}}}}},
                  {"local-runtime.prepare",
                   {{"grandchild", {{"setsid", true}, {"hold_stdout", false}, {"pid_file", "grandchild.pid"}}},
                    {"hang", true}}}}}}
               .dump();
    program_ = (install / "kestrune-desktop").string();
    ASSERT_TRUE(session_.start(home_)) << read_file(home_.dir / "session" / "session.log");
    env_ = home_.env();
    env_.insert(env_.end(), session_.env.begin(), session_.env.end());
    env_.push_back("KESTRUNE_TEST_PROBE=" + socket_.string());
  }
  void TearDown() override { stop(); }

  // Starts the program with the inherited signal state and waits for its page; gives
  // the instance socket it listens on.
  fs::path start(const std::vector<int>& ignored = {}, const std::vector<int>& blocked = {}) {
    stop();
    fs::remove(sensor_dir_ / "calls.jsonl");
    fs::remove(sensor_dir_ / "grandchild.pid");
    pid_ = spawn_inheriting({program_}, env_, (home_.dir / "desktop.log").string(), ignored, blocked);
    EXPECT_GT(pid_, 0);
    EXPECT_TRUE(wait_until([&] { return page_loaded(socket_); })) << read_file(home_.dir / "desktop.log");
    fs::path socket;
    for (const auto& entry : fs::recursive_directory_iterator(home_.dir / "run")) {
      if (entry.path().filename() == "instance.sock" && entry.is_socket()) socket = entry.path();
    }
    EXPECT_FALSE(socket.empty()) << "no instance socket";
    return socket;
  }
  void stop() {
    if (pid_ > 0 && wait_exit(pid_, 0s) < 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }
  // The exit code within the limit (-1 when it still runs); the process is reaped.
  int ended(std::chrono::seconds limit = 60s) {
    const int code = wait_exit(pid_, limit);
    if (code >= 0) pid_ = -1;
    return code;
  }

  // The page's call of `sensor_request`: {"value": …} or {"error": "<text>"}.
  Json sensor_request(const std::string& action) {
    const Json request = {{"request", {{"action", action}}}};
    const std::string script = "try { return {value: await window.__KESTRUNE__.invoke('sensor_request', " +
                               request.dump() + ")}; } catch (e) { return {error: e}; }";
    return probe(socket_, {{"op", "eval"}, {"window", "main"}, {"script", script}}).value("value", Json());
  }

  // The sensor's records of `action`, in order.
  std::vector<Json> calls(const std::string& action) {
    std::vector<Json> found;
    std::istringstream lines(read_file(sensor_dir_ / "calls.jsonl"));
    for (std::string line; std::getline(lines, line);) {
      Json record = Json::parse(line, nullptr, false);
      if (record.is_object() && record.value("action", "") == action) found.push_back(record);
    }
    return found;
  }

  // Starts the request that never answers; gives its bridge child and the grandchild.
  std::vector<pid_t> start_hanging_request() {
    const Json started = probe(socket_, {{"op", "eval"},
                                         {"window", "main"},
                                         {"script",
                                          "window.__KESTRUNE__.invoke('sensor_request', "
                                          "{request: {action: 'local-runtime.prepare'}}).catch(() => {});"
                                          "return true;"}});
    EXPECT_EQ(started.value("value", Json()), true) << started.dump();
    EXPECT_TRUE(wait_until([&] {
      return !calls("local-runtime.prepare").empty() && fs::exists(sensor_dir_ / "grandchild.pid");
    })) << read_file(home_.dir / "desktop.log");
    const auto records = calls("local-runtime.prepare");
    if (records.empty()) return {};
    std::vector<pid_t> sensor = {records.front().value("pid", -1),
                                 std::atoi(read_file(sensor_dir_ / "grandchild.pid").c_str())};
    for (pid_t pid : sensor) EXPECT_TRUE(pid > 0 && running(pid)) << pid;
    return sensor;
  }

  Home home_{"kestrune-session-e2e"};
  Session session_;
  fs::path sensor_dir_;
  fs::path socket_ = home_.dir / "probe.sock";
  std::string program_;
  std::vector<std::string> env_;
  pid_t pid_ = -1;
};

// What a starter hands down does not break the program: with SIGCHLD ignored it still
// reads its sensor children's answers; with the end signals blocked each of them still
// ends it in order; a hang-up ignored (nohup) stays ignored. Its sensor children start
// with every signal at its default action and none blocked, whatever it inherited.
TEST_F(DesktopInASession, TheSignalStateItInheritsBreaksNothing) {
  const std::vector<int> ends = {SIGTERM, SIGINT, SIGHUP};
  struct Case {
    const char* name;
    std::vector<int> ignored;
    std::vector<int> blocked;
    bool hang_up_ignored;  // HUP is sent first and must change nothing
    int end;               // the signal that ends it
  };
  const Case cases[] = {
      {"SIGCHLD ignored", {SIGCHLD}, {}, false, SIGTERM},
      {"end signals blocked, TERM", {}, ends, false, SIGTERM},
      {"end signals blocked, INT", {}, ends, false, SIGINT},
      {"end signals and SIGCHLD blocked, HUP", {}, {SIGTERM, SIGINT, SIGHUP, SIGCHLD}, false, SIGHUP},
      {"nohup: HUP and SIGCHLD ignored, every end signal blocked", {SIGHUP, SIGCHLD, SIGPIPE}, ends, true, SIGTERM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path socket = start(c.ignored, c.blocked);
    ASSERT_GT(pid_, 0);
    const Json alerts = {{"value", {{"supported", true}, {"items", Json::array()}}}};
    EXPECT_EQ(sensor_request("alerts.list"), alerts);
    auto records = calls("alerts.list");
    EXPECT_EQ(records.size(), 1u) << read_file(sensor_dir_ / "calls.jsonl");
    if (records.empty()) records.push_back(Json::object());
    // The standard signals; 32 and 33 are the C library's own (no program can set them),
    // and its process start may leave them ignored.
    const auto standard = [&](const char* mask) {
      return std::stoull(records[0].value("signals", Json::object()).value(mask, "f"), nullptr, 16) & 0x7fffffffull;
    };
    EXPECT_EQ(standard("blocked"), 0u) << records[0].dump();
    EXPECT_EQ(standard("ignored"), 0u) << records[0].dump();
    EXPECT_EQ(signal_mask(pid_, "SigIgn") & bit(SIGHUP), c.hang_up_ignored ? bit(SIGHUP) : 0u);
    if (c.hang_up_ignored) {
      // An ignored signal is dropped as it is sent: a request answered after it shows
      // the program went on.
      ASSERT_EQ(kill(pid_, SIGHUP), 0);
      EXPECT_EQ(sensor_request("alerts.list"), alerts);
      EXPECT_TRUE(running(pid_));
    }
    ASSERT_EQ(kill(pid_, c.end), 0);
    EXPECT_EQ(ended(), 128 + c.end) << read_file(home_.dir / "desktop.log");
    EXPECT_FALSE(fs::exists(fs::symlink_status(socket)));
  }
}

// Processor time that `pid` has spent, in clock ticks: its user time, and with
// `system` its system time as well.
long processor_ticks(pid_t pid, bool system) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  long user = 0, kernel = 0;
  // Fields 3 to 13, then utime (14) and stime (15).
  for (int i = 3; i <= 13; ++i) rest >> field;
  rest >> user >> kernel;
  return system ? user + kernel : user;
}

// The target of /proc/<pid>/fd/<fd>.
std::string descriptor_target(pid_t pid, int fd) {
  std::error_code ignored;
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), ignored).string();
}

// What else a starter hands down does not break the program either. Armed interval
// timers do not end it; under a file-size limit a write fails like any write (it is not
// ended), and under one too small for the web view's files, as under a limit of open
// files it cannot work with, it ends with its reason and its own code; standard
// descriptors handed over closed are the null device, not its own pipes or files, and
// so are those of its web processes; an interrupt its starter ignores (a shell that
// starts it in the background) stays ignored.
TEST_F(DesktopInASession, TheTimersLimitsAndDescriptorsItInheritsBreakNothing) {
  // Page: the page works. Notice: the window says it cannot show its page. Runs: the
  // program goes on, its action log past the file-size limit. Refused: it does not start.
  enum class Outcome { Page, Notice, Runs, Refused };
  const std::string notice =
      "Kestrune cannot show its page: the web view stopped each time it was loaded. "
      "Quit Kestrune and start it again.";
  // A timer is first due well after the program has started (nothing of the program runs
  // before its first step), then again and again.
  const itimerval wall_clock{{0, 50'000}, {8, 0}};
  // The loader's own work before the program's first step takes hundreds of milliseconds
  // of processor time on a busy machine (mapping and relocating the web engine): the
  // processor timers are first due well after that.
  const itimerval processor{{0, 10'000}, {2, 0}};
  struct Case {
    const char* name;
    Handed handed;
    std::vector<int> ignored;
    Outcome outcome;
    std::string said;  // on standard error
    std::size_t action_log = 8192;  // the size the action log has grown to before the start
  };
  const Case cases[] = {
      {"wall-clock interval timer", armed_timer(ITIMER_REAL, wall_clock), {}, Outcome::Page, ""},
      {"processor-time interval timer", armed_timer(ITIMER_VIRTUAL, processor), {}, Outcome::Page, ""},
      {"profiling interval timer", armed_timer(ITIMER_PROF, processor), {}, Outcome::Page, ""},
      {"file-size limit of 4 KiB", limited(RLIMIT_FSIZE, 4096), {}, Outcome::Refused,
       "The web view needs a file-size limit of at least 16 MiB to start; this process has 4 KiB.\n"},
      {"file-size limit of 64 KiB", limited(RLIMIT_FSIZE, 65536), {}, Outcome::Refused,
       "The web view needs a file-size limit of at least 16 MiB to start; this process has 64 KiB.\n"},
      {"file-size limit of 16 MiB", limited(RLIMIT_FSIZE, 16 << 20), {}, Outcome::Runs, "", (16 << 20) + 8192},
      {"limit of 24 open files", limited(RLIMIT_NOFILE, 24), {}, Outcome::Refused,
       "Cannot start Kestrune: the limit of open files is 24; Kestrune needs at least 128.\n"},
      {"standard descriptors closed", standard_closed(), {}, Outcome::Page, ""},
      {"started in the background: interrupt and quit ignored", {}, {SIGINT, SIGQUIT}, Outcome::Page, ""},
  };
  const Json alerts = {{"value", {{"supported", true}, {"items", Json::array()}}}};
  // The text the main window shows in place of its page ("" while it shows the page, or
  // before the probe answers).
  const auto shown_notice = [&] {
    const Json answer = probe(socket_, {{"op", "geometry"}, {"window", "main"}});
    const Json value = answer.value("value", Json());
    return value.is_object() ? value.value("notice", "") : std::string();
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stop();
    const fs::path log = home_.dir / "desktop.log";
    // An action log already past the smallest file-size limit: the next request's line
    // goes past it.
    const fs::path actions = home_.dir / "data" / kIdentifier / "logs";
    fs::create_directories(actions);
    {
      std::ofstream grown(actions / "desktop.log", std::ios::trunc);
      const std::string line = R"({"action":"alerts.list","at":1,"ms":1,"ok":true,"version":"0"})";
      for (std::size_t size = 0; size < c.action_log; size += line.size() + 1) grown << line << '\n';
    }
    fs::remove(sensor_dir_ / "calls.jsonl");
    const auto started = std::chrono::steady_clock::now();
    pid_ = spawn_inheriting({program_}, env_, log.string(), c.ignored, {}, c.handed);
    ASSERT_GT(pid_, 0);
    if (c.outcome == Outcome::Refused) {
      EXPECT_EQ(ended(), 101);
      EXPECT_NE(read_file(log).find(c.said), std::string::npos) << read_file(log);
      continue;
    }
    if (c.outcome == Outcome::Runs) {
      // Its main window is up and has started its web process; it is still there after that.
      EXPECT_TRUE(wait_until([&] {
        return (!probe(socket_, {{"op", "windows"}}).value("value", Json::array()).empty() &&
                !session_processes(pid_, "WebKitWebProces").empty()) ||
               !running(pid_);
      })) << read_file(log);
      // A request, whose line the action log cannot take, is answered all the same.
      const Json answer = probe(socket_, {{"op", "invoke"},
                                          {"window", "main"},
                                          {"command", "sensor_request"},
                                          {"args", {{"request", {{"action", "alerts.list"}}}}}});
      EXPECT_EQ(answer.value("value", Json()), alerts["value"]) << answer.dump();
      EXPECT_EQ(calls("alerts.list").size(), 1u);
      EXPECT_TRUE(running(pid_));
    } else if (c.outcome == Outcome::Notice) {
      EXPECT_TRUE(wait_until([&] { return shown_notice() == notice || !running(pid_); })) << read_file(log);
      EXPECT_EQ(shown_notice(), notice);
      EXPECT_TRUE(running(pid_)) << read_file(log);
    } else {
      EXPECT_TRUE(wait_until([&] { return page_loaded(socket_) || !running(pid_); })) << read_file(log);
      // Each timer has been due, and due again, by now.
      if (c.handed.timer == ITIMER_REAL) {
        wait_until([&] { return std::chrono::steady_clock::now() - started > 9s; });
      } else if (c.handed.timer >= 0) {
        const long tick = sysconf(_SC_CLK_TCK);
        EXPECT_TRUE(wait_until([&] {
          (void)sensor_request("alerts.list");
          return processor_ticks(pid_, c.handed.timer == ITIMER_PROF) * 1000 / tick >= 2200 || !running(pid_);
        }));
      }
      EXPECT_EQ(sensor_request("alerts.list"), alerts);
      if (c.handed.standard_closed) {
        for (int fd : {0, 1, 2}) EXPECT_EQ(descriptor_target(pid_, fd), "/dev/null") << "descriptor " << fd;
        const std::vector<pid_t> web = session_processes(pid_, "WebKitWebProces");
        EXPECT_FALSE(web.empty());
        for (pid_t process : web) {
          for (int fd : {1, 2}) EXPECT_EQ(descriptor_target(process, fd), "/dev/null") << "web process, " << fd;
        }
      }
      if (!c.ignored.empty()) {
        EXPECT_EQ(signal_mask(pid_, "SigIgn") & bit(SIGINT), bit(SIGINT));
        ASSERT_EQ(kill(pid_, SIGINT), 0);
        EXPECT_EQ(sensor_request("alerts.list"), alerts);
        EXPECT_TRUE(running(pid_));
      }
    }
    ASSERT_EQ(kill(pid_, SIGTERM), 0);
    EXPECT_EQ(ended(), 128 + SIGTERM) << read_file(log);
    if (c.outcome == Outcome::Notice) {
      // It loaded the page again a few times, then stopped.
      const std::string said = read_file(log);
      std::size_t reloads = 0;
      for (auto at = said.find("reloading the page"); at != std::string::npos; at = said.find("reloading the page", at + 1))
        ++reloads;
      EXPECT_EQ(reloads, 3u) << said;
    }
  }
}

// The X server ends under the running program (the session that ran it closes): it ends
// in order, as on a request to end. Its sensor children end with it and its instance
// socket goes; its code is the one the lost display always gave.
TEST_F(DesktopInASession, LosingTheDisplayEndsItInOrder) {
  const fs::path socket = start();
  const std::vector<pid_t> sensor = start_hanging_request();
  ASSERT_EQ(sensor.size(), 2u);
  const std::vector<pid_t> servers = session_processes(session_.leader, "Xvfb");
  ASSERT_EQ(servers.size(), 1u);
  ASSERT_EQ(kill(servers[0], SIGTERM), 0);
  EXPECT_EQ(ended(), 1) << read_file(home_.dir / "desktop.log");
  for (pid_t pid : sensor) EXPECT_FALSE(running(pid)) << "sensor process " << pid << " outlived the program";
  for (pid_t pid : sensor) kill(pid, SIGKILL);
  EXPECT_FALSE(fs::exists(fs::symlink_status(socket))) << "the instance socket was left behind";
}

}  // namespace
