// kestrune-desktop and the session around it: the signal state its starter hands down,
// and the display going away under it. Whatever it inherits, it reads its children's
// ends, can be ended by the end signals and hands its children a clean state; losing
// the display ends it in order, like a request to end.
#include <gtest/gtest.h>

#include <dirent.h>

#include "desktop_e2e_support.h"

namespace {

using namespace desktop_e2e;

// Starts `argv` as `spawn` does (a new session), handing it the signals of `ignored`
// ignored and those of `blocked` blocked, as a starter with that state would.
pid_t spawn_inheriting(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                       const std::string& out, const std::vector<int>& ignored, const std::vector<int>& blocked) {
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
  struct sigaction action {};
  sigemptyset(&action.sa_mask);
  for (int signal = 1; signal < NSIG; ++signal) {
    if (signal == SIGKILL || signal == SIGSTOP) continue;
    action.sa_handler = SIG_DFL;
    for (int i : ignored) action.sa_handler = i == signal ? SIG_IGN : action.sa_handler;
    sigaction(signal, &action, nullptr);
  }
  sigprocmask(SIG_SETMASK, &mask, nullptr);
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

// The processes of the session led by `leader` whose command is `name`.
std::vector<pid_t> session_processes(pid_t leader, const std::string& name) {
  std::vector<pid_t> found;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return found;
  while (dirent* entry = readdir(proc)) {
    const pid_t pid = std::atoi(entry->d_name);
    if (pid <= 0) continue;
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    long parent = 0, group = 0, session = 0;
    rest >> state >> parent >> group >> session;
    if (session == leader && stat.substr(open + 1, close - open - 1) == name) found.push_back(pid);
  }
  closedir(proc);
  return found;
}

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
