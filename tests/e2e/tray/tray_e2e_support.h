#pragma once

// The desktop program's tray item and notifications end to end: each case runs in its own
// X server and private D-Bus session with the fake tray host (a StatusNotifierWatcher),
// the fake notification server or a real XEmbed tray; the test drives the page through
// the program's test probe and reads what the trays and fakes recorded.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace tray_e2e {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

inline constexpr const char* kSessionMark = "KESTRUNE_E2E_SESSION";

// ---- Child processes ------------------------------------------------------------------

struct Child {
  pid_t pid = -1;
  int input = -1;  // the child's standard input, when piped
  std::optional<int> status;
};

inline Child spawn(const std::vector<std::string>& args, const std::vector<std::string>& env_overrides,
            bool pipe_input, int extra_fd = -1) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    bool overridden = false;
    for (const std::string& o : env_overrides) {
      overridden |= entry.substr(0, entry.find('=') + 1) == o.substr(0, o.find('=') + 1);
    }
    if (!overridden) env.push_back(entry);
  }
  env.insert(env.end(), env_overrides.begin(), env_overrides.end());
  std::vector<char*> argv, envp;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int in[2] = {-1, -1};
  if (pipe_input) {
    if (pipe2(in, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  }
  if (extra_fd >= 0) posix_spawn_file_actions_adddup2(&actions, extra_fd, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attr, &all);
  // A process group of its own, so that stopping it reaches what it started too.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  Child child;
  if (posix_spawnp(&child.pid, argv[0], &actions, &attr, argv.data(), envp.data()) != 0) {
    child.pid = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (pipe_input) {
    close(in[0]);
    child.input = in[1];
  }
  return child;
}

// The exit code once the child has ended within `timeout`; a death by signal is 128 + n.
inline std::optional<int> wait_exit(Child& child, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!child.status && child.pid > 0) {
    int status = 0;
    if (waitpid(child.pid, &status, WNOHANG) == child.pid) {
      child.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(20ms);
  }
  return child.status;
}

inline void stop(Child& child) {
  if (child.input >= 0) close(std::exchange(child.input, -1));
  if (child.pid <= 0) return;
  if (!child.status) {
    kill(-child.pid, SIGTERM);
    if (!wait_exit(child, 3s)) {
      kill(-child.pid, SIGKILL);
      wait_exit(child, 3s);
    }
  }
  // What it started (its web processes) may outlive it for a moment and still write
  // below the test's folder: the group goes too, before the folder is removed.
  kill(-child.pid, SIGKILL);
  const auto until = std::chrono::steady_clock::now() + 3s;
  while (kill(-child.pid, 0) == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
}

inline void tell(const Child& child, const std::string& line) {
  const std::string text = line + "\n";
  ASSERT_EQ(write(child.input, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

// ---- The session: an X server of our own and a private D-Bus session -----------------

inline std::string self_path() {
  char buffer[4096];
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

// Starts Xvfb on a display it picks itself (so that parallel runs never collide), then
// runs this program again inside `dbus-run-session` with DISPLAY set.
inline int run_in_session(int argc, char** argv) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return 1;
  Child x = spawn({"Xvfb", "-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"},
                  {}, false, fds[1]);
  close(fds[1]);
  std::string display;
  pollfd p{fds[0], POLLIN, 0};
  while (display.find('\n') == std::string::npos && poll(&p, 1, 120000) > 0) {
    char c[16];
    const ssize_t n = read(fds[0], c, sizeof c);
    if (n <= 0) break;
    display.append(c, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  if (display.find('\n') == std::string::npos) {
    std::fprintf(stderr, "Xvfb did not start\n");
    stop(x);
    return 1;
  }
  display = ":" + display.substr(0, display.find('\n'));
  std::vector<std::string> args = {"dbus-run-session", "--", self_path()};
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  Child inner = spawn(args, {"DISPLAY=" + display, std::string(kSessionMark) + "=1"}, false);
  const std::optional<int> code = wait_exit(inner, 590s);
  if (!code) stop(inner);
  stop(x);
  return code.value_or(1);
}

// ---- The program under test ----------------------------------------------------------

inline json read_json(const fs::path& path) {
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return json::parse(text, nullptr, false);
}

inline std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class TrayE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kestrune-tray-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    for (const char* sub : {"config", "data", "cache", "run"}) fs::create_directories(dir_ / sub);
    fs::permissions(dir_ / "run", fs::perms::owner_all);
    // The browser: records what it is asked to open and, for the sign-in hand-off,
    // fetches it as a browser would.
    std::ofstream(dir_ / "browser")
        << "#!/bin/sh\n"
           "echo \"$1\" >> '" << (dir_ / "opened").string() << "'\n"
           "case \"$1\" in http://localhost:*/?*)\n"
           "  curl -s --noproxy '*' -o /dev/null -D '" << (dir_ / "answer").string()
        << "' -H 'Sec-Fetch-Site: none' \"$1\" ;;\n"
           "esac\n"
           "exit 0\n";
    fs::permissions(dir_ / "browser", fs::perms::owner_all);
  }

  void TearDown() override {
    stop(desktop_);
    stop(tray_host_);
    stop(notifications_);
    fs::remove_all(dir_);
  }

  fs::path preferences() const {
    return dir_ / "config" / "com.marrowgate.kestrune.sensor" / "desktop-preferences.json";
  }
  fs::path tray_record() const { return dir_ / "tray-host.json"; }
  fs::path notification_record() const { return dir_ / "notifications.json"; }

  // Polls a fake's record until `ready` holds, and gives the last record read.
  json wait_record(const fs::path& path, const std::function<bool(const json&)>& ready,
                   std::chrono::seconds timeout = 60s) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    json record;
    for (;;) {
      record = read_json(path);
      if (!record.is_discarded() && ready(record)) return record;
      if (std::chrono::steady_clock::now() >= until) {
        ADD_FAILURE() << "gave up waiting; last record: " << record.dump(1);
        return record;
      }
      std::this_thread::sleep_for(50ms);
    }
  }

  // A fake on the session bus of `env` (this session's when empty).
  Child start_fake(const char* script, const fs::path& record,
                   const std::vector<std::string>& options = {}, const std::vector<std::string>& env = {}) {
    std::vector<std::string> args = {"/usr/bin/python3",
                                     std::string(KESTRUNE_FAKES_DIR) + "/" + script, record.string()};
    args.insert(args.end(), options.begin(), options.end());
    fs::remove(record);
    Child fake = spawn(args, env, true);
    wait_record(record, [](const json& r) { return r.value("ready", false); });
    EXPECT_GT(fake.pid, 0) << script;
    return fake;
  }
  // The tray host; with `host` false only its watcher runs, which shows no item.
  void start_tray_host(bool host = true, const std::vector<std::string>& env = {}) {
    tray_host_ = start_fake("dbus-tray-host.py", tray_record(),
                            host ? std::vector<std::string>{} : std::vector<std::string>{"--no-host"}, env);
  }
  void start_notifications(const std::vector<std::string>& env = {}) {
    notifications_ = start_fake("dbus-notifications.py", notification_record(), {}, env);
  }

  // An installation of its own in the test's folder: the program beside the fake sensor,
  // which plays the scenario written to the sensor folder's scenario.json.
  fs::path make_install() const {
    const fs::path install = dir_ / "install";
    fs::create_directories(install / "sensor");
    fs::copy_file(fs::path(KESTRUNE_BUILD_DIR) / "kestrune-desktop", install / "kestrune-desktop");
    fs::copy_file(fs::path(KESTRUNE_FAKES_DIR) / "fake-sensor", install / "sensor" / "kestrune.exe");
    return install;
  }

  void start_desktop(const fs::path& program = fs::path(KESTRUNE_BUILD_DIR) / "kestrune-desktop",
                     const std::vector<std::string>& extra_env = {}) {
    std::vector<std::string> env = {
        "HOME=" + dir_.string(), "XDG_CONFIG_HOME=" + (dir_ / "config").string(),
        "XDG_DATA_HOME=" + (dir_ / "data").string(), "XDG_CACHE_HOME=" + (dir_ / "cache").string(),
        "XDG_RUNTIME_DIR=" + (dir_ / "run").string(),
        "KESTRUNE_TEST_PROBE=" + (dir_ / "probe.sock").string(), "NO_AT_BRIDGE=1",
        "KESTRUNE_TEST_LAUNCHER=" + (dir_ / "browser").string()};
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    desktop_ = spawn({program.string()}, env, false);
    ASSERT_GT(desktop_.pid, 0);
    const auto until = std::chrono::steady_clock::now() + 120s;
    while (eval("return document.readyState === 'complete' && !!window.__KESTRUNE__") !=
           json(true)) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "the page never loaded";
      ASSERT_FALSE(wait_exit(desktop_, 0ms)) << "the program ended";
      std::this_thread::sleep_for(100ms);
    }
    // The page's own record of the program's page events.
    eval(R"(window.__seen = [];
            addEventListener('kestrune-window-visibility', e => __seen.push('visibility:' + e.detail));
            addEventListener('kestrune-background-status',
                             e => __seen.push('background:' + e.constructor.name));
            return true;)");
  }

  // One request to the test probe; a probe that is not up yet answers {"ok":false}.
  json probe(const json& request) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = (dir_ / "probe.sock").string();
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      close(fd);
      return json{{"ok", false}, {"error", "no probe"}};
    }
    const std::string line = request.dump() + "\n";
    send(fd, line.data(), line.size(), MSG_NOSIGNAL);
    std::string answer;
    char buffer[4096];
    while (answer.find('\n') == std::string::npos) {
      const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      answer.append(buffer, static_cast<std::size_t>(n));
    }
    close(fd);
    const json parsed = json::parse(answer, nullptr, false);
    return parsed.is_discarded() ? json{{"ok", false}, {"error", "no answer"}} : parsed;
  }

  json eval(const std::string& script) {
    const json answer = probe({{"op", "eval"}, {"window", "main"}, {"script", script}});
    return answer.value("ok", false) ? answer["value"] : json{{"error", answer["error"]}};
  }

  // A command as the page invokes it: the value, or {"error": text}.
  json invoke(const std::string& command, const json& args) {
    return eval("try { return await window.__KESTRUNE__.invoke(" + json(command).dump() + ", " +
                args.dump() + "); } catch (e) { return {error: String(e && e.message || e)}; }");
  }

  json seen() { return eval("return window.__seen"); }

  bool window_visible() {
    const json g = probe({{"op", "geometry"}, {"window", "main"}});
    return g.value("ok", false) && g["value"].value("visible", false);
  }

  void wait_until(const std::function<bool()>& condition, const char* what) {
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!condition()) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "gave up waiting: " << what;
      std::this_thread::sleep_for(50ms);
    }
  }

  // Waits until the tray host has seen the item's title read "Kestrune: <status>".
  void wait_title(const std::string& status) {
    const std::string wanted = "title=Kestrune: " + status + " ";
    wait_record(tray_record(), [&](const json& r) {
      for (const json& e : r.value("events", json::array())) {
        if (e.get<std::string>().find(wanted) != std::string::npos) return true;
      }
      return false;
    });
  }

  // What the Settings dialog shows of the tray setting: [ticked, description].
  json tray_setting_shown() {
    return eval("return [document.getElementById('tray-checkbox')?.checked ?? null, "
                "document.getElementById('tray-description')?.textContent ?? null]");
  }
  void wait_tray_setting(bool ticked, bool available) {
    const json wanted = json::array({ticked, available ? kTrayAvailableText : kTrayUnavailableText});
    wait_until([&] { return tray_setting_shown() == wanted; }, "the tray setting's description");
  }
  json tray_settings() { return invoke("menu_bar_settings", json::object()); }
  static json settings_reply(bool enabled, bool available) {
    return {{"available", available}, {"enabled", enabled}, {"label", "Show in system tray"},
            {"supported", true}};
  }
  void write_preference(const std::string& bytes) {
    fs::create_directories(preferences().parent_path());
    std::ofstream(preferences()) << bytes;
  }

  static constexpr const char* kTrayAvailableText =
      "Keep status available when the window is closed. Quitting the app leaves the sensor running.";
  static constexpr const char* kTrayUnavailableText =
      "No system tray is available. Closing the window exits the app and leaves the sensor running.";

  static json live_item(const json& record) {
    for (const json& item : record.value("items", json::array())) {
      if (!item.value("gone", false) && item.value("status", "") == "Active") return item;
    }
    return nullptr;
  }

  static json menu_summary(const json& item) {
    json out = json::array();
    for (const json& entry : item.value("menu", json::array())) {
      out.push_back(entry["type"] == "separator"
                        ? json("---")
                        : json::array({entry["label"], entry["enabled"]}));
    }
    return out;
  }

  fs::path dir_;
  Child desktop_, tray_host_, notifications_;
};

}  // namespace tray_e2e
