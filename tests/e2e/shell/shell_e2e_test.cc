// kestrune-desktop as a user meets it: one window under a window manager, the page in
// it, its commands and refusals, a second launch, and the windowless launch modes.
#include <gtest/gtest.h>

#include "desktop_e2e_support.h"

extern char** environ;

namespace {

using namespace desktop_e2e;

// Runs `script` as an async function body in a window's page; the value or the error.
Json page(const fs::path& socket, const std::string& script, const std::string& window = "main") {
  return probe(socket, {{"op", "eval"}, {"window", window}, {"script", script}});
}

// The page's own call of a command: {"value": …} or {"error": "<rejection text>"}.
Json invoke_from_page(const fs::path& socket, const std::string& command, const Json& args,
                      const std::string& window = "main") {
  std::string script = "try { return {value: await window.__KESTRUNE__.invoke(" + Json(command).dump() + ", " +
                       args.dump() + ")}; } catch (e) { return {error: e}; }";
  auto answer = page(socket, script, window);
  return answer.value("value", Json());
}

class DesktopWindow : public ::testing::Test {
 protected:
  virtual void prepare() {}
  // Runs in the session before the program starts.
  virtual void before_program() {}
  // The program's environment beyond the session's.
  virtual std::vector<std::string> program_env() { return home_.env(); }
  void SetUp() override {
    prepare();
    ASSERT_TRUE(session_.start(home_)) << read_file(home_.dir / "session" / "session.log");
    env_ = program_env();
    env_.insert(env_.end(), session_.env.begin(), session_.env.end());
    socket_ = home_.dir / "probe.sock";
    before_program();
    start_program();
  }
  // Starts the program and waits until its page has loaded.
  void start_program() {
    std::vector<std::string> env = env_;
    env.push_back("KESTRUNE_TEST_PROBE=" + socket_.string());
    pid_ = spawn({program_}, env, (home_.dir / "desktop.log").string());
    ASSERT_GT(pid_, 0);
    // Once the probe listens, one request waits for the page to load.
    bool ready = wait_until([&] { return page_loaded(socket_); });
    ASSERT_TRUE(ready) << read_file(home_.dir / "desktop.log");
  }
  // The single-instance guard's folder in the private runtime folder.
  fs::path instance_folder() const { return home_.dir / "run" / kIdentifier; }
  // True once the process holds the instance lock file open: it is trying to reach the
  // instance or to take its place.
  bool at_the_lock(pid_t pid) const {
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
      if (fs::read_symlink(fd.path(), ec) == instance_folder() / "instance.lock") return true;
    }
    return false;
  }
  void TearDown() override {
    if (pid_ > 0 && wait_exit(pid_, 0s) < 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Json geometry(const std::string& window = "main") {
    return probe(socket_, {{"op", "geometry"}, {"window", window}}).value("value", Json());
  }
  bool inner_size_becomes(int width, int height) {
    return wait_until([&] {
      auto g = geometry();
      return g["inner"] == Json{{"width", width}, {"height", height}};
    });
  }

  Home home_;
  Session session_;
  std::string program_ = kProgram;
  std::vector<std::string> env_;
  fs::path socket_;
  pid_t pid_ = -1;
};

TEST_F(DesktopWindow, OpensFitsAndRefusesWhatIsNotGranted) {
  auto g = geometry();
  EXPECT_EQ(g["title"], "Kestrune");
  EXPECT_EQ(g["resizable"], false);
  EXPECT_EQ(g["visible"], true);
  EXPECT_EQ(g["url"], "kestrune://localhost/index.html");
  // It opens at 580 × 227; the page then fits it to its content.
  EXPECT_EQ(g["opened"], Json({{"width", 580}, {"height", 227}})) << g.dump();

  // The window as the user sees it, once the page has fitted it to its content.
  fs::path shots = fs::path(KESTRUNE_BUILD_DIR) / "screenshots";
  fs::create_directories(shots);
  fs::path shot = shots / "shell-main-window.png";
  page(socket_, "await document.fonts.ready; await new Promise(r => requestAnimationFrame(() => r())); return true;");
  Json last;
  wait_until([&] {
    Json now = geometry()["inner"];
    bool settled = now == last && now != Json({{"width", 580}, {"height", 227}});
    last = now;
    std::this_thread::sleep_for(200ms);
    return settled;
  }, 5s);
  pid_t import = spawn({"import", "-window", "root", shot.string()}, env_, (home_.dir / "import.log").string());
  EXPECT_EQ(wait_exit(import), 0) << read_file(home_.dir / "import.log");
  EXPECT_GT(fs::file_size(shot), 0u);

  auto shell_flag = page(socket_, "return window.__KESTRUNE__.shell");
  EXPECT_EQ(shell_flag["value"], true);

  // fit_window from the page: resized; clamped; a bad height is refused.
  EXPECT_EQ(invoke_from_page(socket_, "fit_window", {{"height", 400.2}}), Json({{"value", nullptr}}));
  EXPECT_TRUE(inner_size_becomes(580, 401)) << geometry().dump();
  EXPECT_EQ(invoke_from_page(socket_, "fit_window", {{"height", 5000}}), Json({{"value", nullptr}}));
  EXPECT_TRUE(inner_size_becomes(580, 720)) << geometry().dump();
  EXPECT_EQ(invoke_from_page(socket_, "fit_window", {{"height", "tall"}})["error"],
            "invalid args `height` for command `fit_window`: invalid type: string \"tall\", expected f64");

  // An error text reaches the page whole, NUL bytes and all.
  const std::string action("a\0b", 3);
  const Json refused = invoke_from_page(socket_, "sensor_request", {{"request", {{"action", action}}}})["error"];
  ASSERT_TRUE(refused.is_string()) << refused.dump();
  EXPECT_TRUE(refused.get<std::string>().starts_with(
      "invalid args `request` for command `sensor_request`: unknown variant `" + action + "`, expected one of `status`"))
      << refused.dump();

  // Commands the access rules do not grant, and names nobody answers.
  EXPECT_EQ(invoke_from_page(socket_, "plugin:window|close", Json::object())["error"],
            "Command plugin:window|close not allowed by ACL");
  EXPECT_EQ(invoke_from_page(socket_, "FIT_WINDOW", {{"height", 300}})["error"],
            "Command FIT_WINDOW not allowed by ACL");

  // A call from a window with another label: its body refuses it...
  auto other = probe(socket_, {{"op", "invoke"}, {"window", "other"}, {"command", "fit_window"}, {"args", {{"height", 300}}}});
  EXPECT_EQ(other["error"], "Unknown application window.");
  // ...and a real second window showing the same page is refused by the access rules.
  ASSERT_EQ(probe(socket_, {{"op", "open-window"}, {"label", "other"}})["ok"], true);
  ASSERT_TRUE(wait_until([&] {
    return page(socket_, "return document.readyState === 'complete' && !!window.__KESTRUNE__", "other")["value"] == true;
  }));
  EXPECT_EQ(invoke_from_page(socket_, "sensor_request", {{"request", {{"action", "status"}}}}, "other")["error"],
            "Command sensor_request not allowed by ACL");
  ASSERT_EQ(probe(socket_, {{"op", "close-window"}, {"window", "other"}})["ok"], true);

  // The page's policy: an injected inline script does not run, strings are not code.
  auto inline_script = page(socket_,
                            "const s = document.createElement('script');"
                            "s.textContent = 'window.__injected = true';"
                            "document.body.appendChild(s);"
                            "return window.__injected === undefined;");
  EXPECT_EQ(inline_script["value"], true);
  auto evaluated = page(socket_, "try { eval('1 + 1'); return 'ran'; } catch (e) { return e.name; }");
  EXPECT_EQ(evaluated["value"], "EvalError");

  // A page channel gets the program's messages in the order they were sent.
  auto channel = page(socket_,
                      "window.__got = [];"
                      "const id = window.__KESTRUNE__.transformCallback(m => window.__got.push(m), false);"
                      "return '__CHANNEL__:' + id;");
  ASSERT_TRUE(channel["value"].is_string()) << channel.dump();
  Json messages = Json::array();
  for (int i = 0; i < 50; ++i) messages.push_back({{"stage", "s" + std::to_string(i)}, {"n", i}});
  ASSERT_EQ(probe(socket_, {{"op", "channel"}, {"channel", channel["value"]}, {"messages", messages}})["ok"], true);
  EXPECT_TRUE(wait_until([&] { return page(socket_, "return window.__got")["value"] == messages; }));

  // The page cannot open windows.
  EXPECT_EQ(page(socket_, "return window.open('kestrune://localhost/index.html') === null")["value"], true);
  EXPECT_EQ(probe(socket_, {{"op", "windows"}})["value"], Json::array({"main"}));

  // Closing the only window (no tray item) ends the program with code 0.
  ASSERT_EQ(probe(socket_, {{"op", "close-window"}})["ok"], true);
  EXPECT_EQ(wait_exit(pid_), 0) << read_file(home_.dir / "desktop.log");
  pid_ = -1;
}

TEST_F(DesktopWindow, SecondLaunchShowsAndFocusesTheFirst) {
  ASSERT_EQ(page(socket_,
                 "window.__seen = [];"
                 "window.addEventListener('kestrune-window-visibility', e => window.__seen.push(e.detail));"
                 "return true;")["value"],
            true);
  ASSERT_EQ(probe(socket_, {{"op", "hide-window"}})["ok"], true);
  ASSERT_TRUE(wait_until([&] { return geometry()["visible"] == false; }));

  pid_t second = spawn({kProgram}, env_, (home_.dir / "second.log").string());
  EXPECT_EQ(wait_exit(second), 0) << read_file(home_.dir / "second.log");

  EXPECT_TRUE(wait_until([&] {
    auto g = geometry();
    return g["visible"] == true && g["focused"] == true;
  })) << geometry().dump();
  EXPECT_TRUE(wait_until([&] { return page(socket_, "return window.__seen")["value"] == Json::array({true}); }));
  // Still one window, still this process.
  EXPECT_EQ(probe(socket_, {{"op", "windows"}})["value"], Json::array({"main"}));
  EXPECT_EQ(wait_exit(pid_, 0s), -1);
}

// A program that takes no one in (stopped, as by Ctrl-Z in its terminal) has its listen
// queue full of the tries that earlier launches gave up on: a later launch asked to end
// meanwhile ends at once with 128 + the signal. Once the program runs again, each later
// launch shows its window once, and the tries left in its queue do not.
TEST_F(DesktopWindow, ALaterLaunchToAStoppedProgramEndsWhenAskedAndTheWindowShowsOnce) {
  ASSERT_EQ(page(socket_,
                 "window.__seen = [];"
                 "window.addEventListener('kestrune-window-visibility', e => window.__seen.push(e.detail));"
                 "return true;")["value"],
            true);
  ASSERT_EQ(probe(socket_, {{"op", "hide-window"}})["ok"], true);
  ASSERT_TRUE(wait_until([&] { return geometry()["visible"] == false; }));

  ASSERT_EQ(kill(pid_, SIGSTOP), 0);
  // The tries of earlier launches: each connected, sent its launch and gave up.
  const int folder = open(instance_folder().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = "/proc/self/fd/" + std::to_string(folder) + "/instance.sock";
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const std::string launch = Json{{"args", Json::array()}, {"cwd", "/"}}.dump() + "\n";
  int tries = 0;
  for (;; ++tries) {
    ASSERT_LT(tries, 4096) << "the queue never filled";
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int rc = connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
    const int error = errno;
    if (rc == 0) (void)send(fd, launch.data(), launch.size(), MSG_NOSIGNAL);
    close(fd);
    if (rc != 0) {
      ASSERT_EQ(error, EAGAIN) << std::strerror(error);
      break;
    }
  }
  close(folder);
  ASSERT_GT(tries, 0);

  const pid_t later = spawn({program_}, env_, (home_.dir / "later.log").string());
  ASSERT_GT(later, 0);
  EXPECT_TRUE(wait_until([&] { return at_the_lock(later); }));
  ASSERT_EQ(kill(later, SIGTERM), 0);
  EXPECT_EQ(finish(later, 30s), 128 + SIGTERM) << read_file(home_.dir / "later.log");

  ASSERT_EQ(kill(pid_, SIGCONT), 0);
  const pid_t next = spawn({program_}, env_, (home_.dir / "next.log").string());
  ASSERT_GT(next, 0);
  EXPECT_EQ(finish(next, 120s), 0) << read_file(home_.dir / "next.log");
  EXPECT_TRUE(wait_until([&] {
    auto g = geometry();
    return g["visible"] == true && g["focused"] == true;
  })) << geometry().dump();
  // Once a further launch has shown the window too, whatever the program took before it
  // has been acted on or let go.
  const pid_t third = spawn({program_}, env_, (home_.dir / "third.log").string());
  ASSERT_GT(third, 0);
  EXPECT_EQ(finish(third, 120s), 0) << read_file(home_.dir / "third.log");
  EXPECT_TRUE(wait_until([&] { return page(socket_, "return window.__seen.length >= 2")["value"] == true; }));
  EXPECT_EQ(page(socket_, "return window.__seen")["value"], Json::array({true, true}));
  EXPECT_EQ(wait_exit(pid_, 0s), -1);
}

// The program held in its exit steps (after it stopped taking launches, before it ends
// its children) until the test lets it go: the window of a quit, or of an update that
// reopens the window while the old one still ends.
class DesktopWindowHeldAtItsEnd : public DesktopWindow {
 protected:
  void prepare() override {
    hold_ = home_.dir / "exit-hold";
    ASSERT_EQ(mkfifo(hold_.c_str(), 0600), 0);
  }
  std::vector<std::string> program_env() override {
    std::vector<std::string> env = home_.env();
    env.push_back("KESTRUNE_TEST_EXIT_HOLD=" + hold_.string());
    return env;
  }
  // The environment of a launch: no hold, and a probe socket of its own.
  std::vector<std::string> launch_env(const fs::path& probe) const {
    std::vector<std::string> env;
    for (const auto& entry : env_)
      if (!entry.starts_with("KESTRUNE_TEST_EXIT_HOLD=")) env.push_back(entry);
    env.push_back("KESTRUNE_TEST_PROBE=" + probe.string());
    return env;
  }
  fs::path hold_;
};

// Launches made while the program ends are not lost: the ending program takes none of
// them (its socket is gone as its end begins), and once it has ended one of them runs
// as the instance and the others hand over to that one.
TEST_F(DesktopWindowHeldAtItsEnd, LaunchesMadeWhileTheProgramEndsAreNotLost) {
  ASSERT_EQ(probe(socket_, {{"op", "close-window"}})["ok"], true);
  int hold = -1;
  ASSERT_TRUE(wait_until([&] { return (hold = open(hold_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; }))
      << read_file(home_.dir / "desktop.log");
  EXPECT_FALSE(fs::exists(fs::symlink_status(instance_folder() / "instance.sock")))
      << "the ending program still listens for launches";

  const fs::path next_probe = home_.dir / "next-probe.sock";
  constexpr int kLaunches = 3;
  std::vector<pid_t> launches;
  for (int i = 0; i < kLaunches; ++i) {
    launches.push_back(spawn({program_}, launch_env(next_probe), (home_.dir / ("launch" + std::to_string(i) + ".log")).string()));
    ASSERT_GT(launches.back(), 0);
  }
  for (pid_t launch : launches) EXPECT_TRUE(wait_until([&] { return at_the_lock(launch); })) << launch;
  close(hold);  // the program goes on ending
  EXPECT_EQ(wait_exit(pid_), 0) << read_file(home_.dir / "desktop.log");
  pid_ = -1;

  // One of them runs as the instance; the others hand over to it and end with code 0.
  std::map<pid_t, int> ended;
  const auto take_ended = [&] {
    for (pid_t launch : launches) {
      if (ended.contains(launch)) continue;
      if (int code = wait_exit(launch, 0s); code >= 0) ended[launch] = code;
    }
  };
  wait_until([&] {
    take_ended();
    return ended.size() == launches.size() || page_loaded(next_probe);
  });
  const bool instance = page_loaded(next_probe);
  EXPECT_TRUE(instance)
      << ended.size() << " of " << kLaunches << " launches ended with no instance running\n"
      << read_file(home_.dir / "launch0.log");
  EXPECT_TRUE(wait_until([&] {
    take_ended();
    return ended.size() >= launches.size() - 1;
  }));
  for (const auto& [launch, code] : ended) EXPECT_EQ(code, 0) << launch;
  std::vector<pid_t> running;
  for (pid_t launch : launches)
    if (!ended.contains(launch)) running.push_back(launch);
  EXPECT_EQ(running.size(), 1u);
  if (instance) {
    EXPECT_EQ(probe(next_probe, {{"op", "windows"}})["value"], Json::array({"main"}));
  }
  for (pid_t launch : running) {
    kill(launch, SIGKILL);
    waitpid(launch, nullptr, 0);
  }
}

// The web processes below the program (WebKit may put a sandbox process between).
std::vector<pid_t> web_processes(pid_t program) {
  std::map<pid_t, pid_t> parent;
  std::map<pid_t, std::string> name;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string stat = read_file(entry.path() / "stat");
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    const pid_t pid = std::atoi(entry.path().filename().c_str());
    name[pid] = stat.substr(open + 1, close - open - 1);
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    parent[pid] = ppid;
  }
  std::vector<pid_t> found;
  for (const auto& [pid, comm] : name) {
    if (!comm.starts_with("WebKitWebProces")) continue;
    for (pid_t up = parent[pid]; up > 1; up = parent[up]) {
      if (up == program) {
        found.push_back(pid);
        break;
      }
    }
  }
  return found;
}

// The view stays on the program's page: no navigation or download from its context menu,
// and a web process that dies is replaced by a reload rather than a frozen frame.
TEST_F(DesktopWindow, TheViewOffersNoWayOffThePageAndRecoversFromACrash) {
  const Json menu = probe(socket_, {{"op", "context-menu"}});
  EXPECT_EQ(menu["value"], Json({{"handled", false}, {"left", {"copy", "paste", "select-all"}}})) << menu.dump();

  ASSERT_EQ(page(socket_, "window.__before = true; return true;")["value"], true);
  const std::vector<pid_t> web = web_processes(pid_);
  ASSERT_FALSE(web.empty());
  for (pid_t pid : web) kill(pid, SIGKILL);
  EXPECT_TRUE(wait_until([&] {
    return page(socket_, "return document.readyState === 'complete' && !!window.__KESTRUNE__ && !window.__before")
               .value("value", Json()) == true;
  })) << read_file(home_.dir / "desktop.log");
  EXPECT_NE(read_file(home_.dir / "desktop.log").find("the web process crashed; reloading the page"), std::string::npos);
  EXPECT_EQ(invoke_from_page(socket_, "fit_window", {{"height", 300}}), Json({{"value", nullptr}}));
}

// With the tray item on, closing the window hides it; the program keeps running.
class DesktopWindowWithTray : public DesktopWindow {
 protected:
  void prepare() override {
    fs::path folder = home_.dir / "config" / kIdentifier;
    fs::create_directories(folder);
    std::ofstream(folder / "desktop-preferences.json") << R"({"show_in_menu_bar":true})";
  }
  // A tray host in the session (without one no item is seen, and closing ends the
  // program). It reads its commands from a pipe that stays open while the test runs.
  void before_program() override {
    const fs::path input = home_.dir / "tray-host.in";
    if (mkfifo(input.c_str(), 0600) != 0) return;
    host_input_ = open(input.c_str(), O_RDWR | O_CLOEXEC);
    host_ = spawn({"sh", "-c", "exec /usr/bin/python3 \"$0\" \"$1\" < \"$2\"",
                   std::string(KESTRUNE_FAKES_DIR) + "/dbus-tray-host.py", (home_.dir / "tray-host.json").string(),
                   input.string()},
                  env_, (home_.dir / "tray-host.log").string());
  }
  void TearDown() override {
    DesktopWindow::TearDown();
    if (host_ > 0) {
      kill(host_, SIGKILL);
      waitpid(host_, nullptr, 0);
    }
    if (host_input_ >= 0) close(host_input_);
  }
  pid_t host_ = -1;
  int host_input_ = -1;
};

TEST_F(DesktopWindowWithTray, ClosingHidesToTheTrayAndASecondLaunchBringsItBack) {
  ASSERT_GT(host_, 0);
  EXPECT_TRUE(wait_until([&] {
    const Json answer = invoke_from_page(socket_, "menu_bar_settings", Json::object());
    return answer.is_object() && answer.contains("value") && answer["value"].is_object() &&
           answer["value"].value("available", false);
  })) << read_file(home_.dir / "tray-host.log");
  ASSERT_EQ(page(socket_,
                 "window.__seen = [];"
                 "window.addEventListener('kestrune-window-visibility', e => window.__seen.push(e.detail));"
                 "return true;")["value"],
            true);
  ASSERT_EQ(probe(socket_, {{"op", "close-window"}})["ok"], true);
  EXPECT_TRUE(wait_until([&] { return geometry()["visible"] == false; })) << geometry().dump();
  EXPECT_TRUE(wait_until([&] { return page(socket_, "return window.__seen")["value"] == Json::array({false}); }));
  EXPECT_EQ(wait_exit(pid_, 0s), -1);

  pid_t second = spawn({kProgram}, env_, (home_.dir / "second.log").string());
  EXPECT_EQ(wait_exit(second), 0) << read_file(home_.dir / "second.log");
  EXPECT_TRUE(wait_until([&] { return geometry()["visible"] == true; })) << geometry().dump();
  EXPECT_TRUE(wait_until([&] { return page(socket_, "return window.__seen")["value"] == Json::array({false, true}); }));
}

// A home whose folders lie deeper than a socket address can name, without a runtime
// folder: the instance guard's folder is then below the cache folder.
class DesktopWindowInADeepHome : public DesktopWindow {
 protected:
  void prepare() override {
    deep_ = home_.dir / std::string(60, 'h') / std::string(60, 'o') / "home";
    fs::create_directories(deep_);
  }
  std::vector<std::string> program_env() override {
    std::vector<std::string> env;
    for (const auto& entry : home_.env()) {
      if (entry.starts_with("XDG_RUNTIME_DIR=") || entry.starts_with("XDG_CACHE_HOME=")) continue;
      env.push_back(entry.starts_with("HOME=") ? "HOME=" + deep_.string() : entry);
    }
    return env;
  }
  fs::path deep_;
};

TEST_F(DesktopWindowInADeepHome, TheInstanceGuardWorksWhereverItsFolderIs) {
  const fs::path folder = deep_ / ".cache" / kIdentifier;
  ASSERT_GT((folder / "instance.sock").string().size(), 107u);
  EXPECT_TRUE(fs::is_socket(folder / "instance.sock"));
  ASSERT_EQ(probe(socket_, {{"op", "hide-window"}})["ok"], true);
  ASSERT_TRUE(wait_until([&] { return geometry()["visible"] == false; }));

  pid_t second = spawn({kProgram}, env_, (home_.dir / "second.log").string());
  EXPECT_EQ(wait_exit(second), 0) << read_file(home_.dir / "second.log");
  EXPECT_TRUE(wait_until([&] { return geometry()["visible"] == true; })) << geometry().dump();
  EXPECT_EQ(wait_exit(pid_, 0s), -1);
}

// True while the process exists and has not ended (a zombie has ended).
bool running(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

// The program installed beside the fake sensor, whose bridge child for one long
// request starts a grandchild in a session of its own and then never answers.
class DesktopWithAHangingSensor : public DesktopWindow {
 protected:
  void prepare() override {
    const fs::path install = home_.dir / "install";
    sensor_dir_ = install / "sensor";
    fs::create_directories(sensor_dir_);
    fs::copy_file(kProgram, install / "kestrune-desktop");
    fs::copy_file(fs::path(KESTRUNE_FAKES_DIR) / "fake-sensor", sensor_dir_ / "kestrune.exe");
    std::ofstream(sensor_dir_ / "scenario.json")
        << Json{{"log", "calls.jsonl"},
                {"desktop-bridge",
                 {{"local-runtime.prepare",
                   {{"grandchild", {{"setsid", true}, {"hold_stdout", false}, {"pid_file", "grandchild.pid"}}},
                    {"hang", true}}}}}}
               .dump();
    program_ = (install / "kestrune-desktop").string();
  }

  // Starts the request from the page and gives the sensor processes it left running.
  std::vector<pid_t> start_hanging_request() {
    const Json started = page(socket_,
                              "window.__KESTRUNE__.invoke('sensor_request', "
                              "{request: {action: 'local-runtime.prepare'}}).catch(() => {});"
                              "return true;");
    EXPECT_EQ(started["value"], true) << started.dump();
    pid_t bridge_child = -1;
    EXPECT_TRUE(wait_until([&] {
      std::istringstream calls(read_file(sensor_dir_ / "calls.jsonl"));
      for (std::string line; std::getline(calls, line);) {
        const Json record = Json::parse(line, nullptr, false);
        if (record.is_object() && record.value("action", "") == "local-runtime.prepare" &&
            record["pid"].is_number_integer()) {
          bridge_child = record["pid"].get<pid_t>();
        }
      }
      return bridge_child > 0 && fs::exists(sensor_dir_ / "grandchild.pid");
    })) << read_file(home_.dir / "desktop.log");
    const pid_t grandchild = std::atoi(read_file(sensor_dir_ / "grandchild.pid").c_str());
    std::vector<pid_t> sensor = {bridge_child, grandchild};
    for (pid_t pid : sensor) EXPECT_TRUE(pid > 0 && running(pid)) << pid;
    return sensor;
  }

  fs::path sensor_dir_;
};

// An orderly end takes the guard's socket with it and leaves its lock file to the next
// instance.
TEST_F(DesktopWithAHangingSensor, TheSensorChildrenEndWhenTheProgramIsTerminated) {
  const std::vector<pid_t> sensor = start_hanging_request();
  ASSERT_TRUE(fs::is_socket(instance_folder() / "instance.sock"));
  ASSERT_EQ(kill(pid_, SIGTERM), 0);
  EXPECT_EQ(wait_exit(pid_), 128 + SIGTERM) << read_file(home_.dir / "desktop.log");
  pid_ = -1;
  for (pid_t pid : sensor) EXPECT_FALSE(running(pid)) << "sensor process " << pid << " outlived the program";
  for (pid_t pid : sensor) kill(pid, SIGKILL);
  EXPECT_FALSE(fs::exists(fs::symlink_status(instance_folder() / "instance.sock")));
  EXPECT_TRUE(fs::is_regular_file(instance_folder() / "instance.lock"));
}

TEST_F(DesktopWithAHangingSensor, TheSensorChildrenEndWhenTheWindowIsClosed) {
  const std::vector<pid_t> sensor = start_hanging_request();
  ASSERT_TRUE(fs::is_socket(instance_folder() / "instance.sock"));
  ASSERT_EQ(probe(socket_, {{"op", "close-window"}})["ok"], true);
  EXPECT_EQ(wait_exit(pid_), 0) << read_file(home_.dir / "desktop.log");
  pid_ = -1;
  for (pid_t pid : sensor) EXPECT_FALSE(running(pid)) << "sensor process " << pid << " outlived the program";
  for (pid_t pid : sensor) kill(pid, SIGKILL);
  EXPECT_FALSE(fs::exists(fs::symlink_status(instance_folder() / "instance.sock")));
  EXPECT_TRUE(fs::is_regular_file(instance_folder() / "instance.lock"));
}

// True while the signal waits to be taken by the process (process-wide pending set).
bool signal_pending(pid_t pid, int signal) {
  std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("ShdPnd:")) return (std::stoull(line.substr(7), nullptr, 16) >> (signal - 1)) & 1;
  }
  return false;
}

// Requests to end that follow one another while the program ends (a logout sends HUP and
// TERM together): whatever their number and spacing, the program ends with the code of
// the first (128 + its number), not by a signal, and only after its sensor children
// have gone; its instance socket goes too. Signals sent at once reach the program
// together, with no order between them: it ends with the code of one of them, as it may
// for a second signal sent the instant the first was taken.
TEST_F(DesktopWithAHangingSensor, EndSignalsDuringTheExitEndItInOrder) {
  enum class Spacing {
    Sent,   // `gap` after the one before was sent
    Taken,  // `gap` after the one before was taken by the program
  };
  struct Case {
    const char* name;
    std::vector<int> signals;
    Spacing spacing;
    std::chrono::microseconds gap;
  };
  const Case cases[] = {
      {"HUP and TERM at once", {SIGHUP, SIGTERM}, Spacing::Sent, 0ms},
      {"TERM and INT at once", {SIGTERM, SIGINT}, Spacing::Sent, 0ms},
      {"HUP, then TERM 5 ms after it", {SIGHUP, SIGTERM}, Spacing::Taken, 5ms},
      {"HUP, then TERM 10 ms after it", {SIGHUP, SIGTERM}, Spacing::Taken, 10ms},
      {"TERM, then INT 5 ms after it", {SIGTERM, SIGINT}, Spacing::Taken, 5ms},
      {"TERM, then HUP as soon as it was taken", {SIGTERM, SIGHUP}, Spacing::Taken, 0ms},
      {"INT twice 2 ms apart", {SIGINT, SIGINT}, Spacing::Sent, 2ms},
      {"INT twice 5 ms apart", {SIGINT, SIGINT}, Spacing::Sent, 5ms},
      {"100 TERM 2 ms apart", std::vector<int>(100, SIGTERM), Spacing::Sent, 2ms},
  };
  bool first = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!first) {
      fs::remove(sensor_dir_ / "calls.jsonl");
      fs::remove(sensor_dir_ / "grandchild.pid");
      ASSERT_NO_FATAL_FAILURE(start_program());
    }
    first = false;
    const std::vector<pid_t> sensor = start_hanging_request();
    ASSERT_TRUE(fs::is_socket(instance_folder() / "instance.sock"));
    for (std::size_t i = 0; i < c.signals.size(); ++i) {
      if (i > 0 && c.spacing == Spacing::Taken) {
        // Looked at closely: the gap counts from the moment it was taken.
        const auto limit = std::chrono::steady_clock::now() + 30s;
        while (signal_pending(pid_, c.signals[i - 1]) && std::chrono::steady_clock::now() < limit) {
          std::this_thread::sleep_for(100us);
        }
        ASSERT_FALSE(signal_pending(pid_, c.signals[i - 1]));
      }
      if (i > 0 && c.gap > 0us) std::this_thread::sleep_for(c.gap);
      ASSERT_EQ(kill(pid_, c.signals[i]), 0);
    }
    int status = 0;
    ASSERT_TRUE(wait_until([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, 60s));
    pid_ = -1;
    EXPECT_FALSE(WIFSIGNALED(status)) << c.name << ": ended by signal " << WTERMSIG(status);
    if (WIFEXITED(status)) {
      // Of two signals sent at once, either may be taken first; so may a second one sent
      // the moment the first left the pending set, while the thread that took the first
      // has yet to run its handler (a loaded machine can hold that thread there).
      const bool at_once = c.gap == 0us;
      const int code = WEXITSTATUS(status);
      if (!at_once || code != 128 + c.signals[1]) {
        EXPECT_EQ(code, 128 + c.signals[0]) << c.name;
      }
    }
    for (pid_t pid : sensor) EXPECT_FALSE(running(pid)) << c.name << ": sensor process " << pid << " outlived the program";
    for (pid_t pid : sensor) kill(pid, SIGKILL);
    EXPECT_FALSE(fs::exists(fs::symlink_status(instance_folder() / "instance.sock"))) << c.name;
  }
}

// The program installed beside a fake sensor whose list of alerts is several megabytes of
// JSON: a long list in the inbox. Its texts hold what a reply must carry through intact:
// letters outside ASCII, a character beyond the basic plane, a NUL and U+2028.
class DesktopWithLargeAnswers : public DesktopWindow {
 protected:
  virtual int alert_count() const { return 16000; }
  void prepare() override {
    const fs::path install = home_.dir / "install";
    fs::create_directories(install / "sensor");
    fs::copy_file(kProgram, install / "kestrune-desktop");
    fs::copy_file(fs::path(KESTRUNE_FAKES_DIR) / "fake-sensor", install / "sensor" / "kestrune.exe");
    Json items = Json::array();
    for (int i = 0; i < alert_count(); ++i) {
      items.push_back({{"id", "00000000-0000-4000-8000-" + std::to_string(100000000000 + i)},
                       {"title", "Alert " + std::to_string(i) + " \u2014 \u00e9t\u00e9 \U0001F600"},
                       {"message", std::string("Upgrade the agent.") + '\0' + " Then\u2028restart."},
                       {"received_at", "2026-12-15T10:00:00Z"},
                       {"tags", Json::array({"a", i, i % 2 == 0, nullptr, 0.5})}});
    }
    data_ = {{"supported", true}, {"items", items}};
    // Long answers of other shapes: one long text, a list whose items are each longer than
    // a piece, and the longest list under a name that script objects have too.
    std::string note;
    for (int i = 0; i < 60000; ++i) note += "note \u00e9\U0001F600 ";
    Json wide = Json::array();
    for (int i = 0; i < 3; ++i) wide.push_back({{"text", std::string(300 * 1024, 'a' + i)}});
    Json named = Json::array();
    for (int i = 0; i < 8000; ++i) named.push_back({{"name", "model-" + std::to_string(i)}, {"calls", i}});
    shapes_ = {{"credits.summary", {{"note", note}}},
               {"free.usage", {{"items", wide}}},
               {"posture.summary", Json::array({Json::array({1, 2}), {{"__proto__", named}}})}};
    Json bridge = {{"alerts.list", {{"reply", {{"ok", true}, {"data", data_}}}}}};
    for (const auto& [action, data] : shapes_.items()) bridge[action] = {{"reply", {{"ok", true}, {"data", data}}}};
    std::ofstream(install / "sensor" / "scenario.json") << Json{{"desktop-bridge", bridge}}.dump();
    program_ = (install / "kestrune-desktop").string();
  }
  Json data_;
  Json shapes_;
};

TEST_F(DesktopWithLargeAnswers, RepliesOfSeveralMegabytesReachThePageWholeEveryTime) {
  ASSERT_GT(data_.dump().size(), 3'000'000u);
  // One after another, as the inbox reads the list again, and then several at once: each
  // reply is the sensor's list, value for value.
  const Json read = page(socket_, R"JS(
    const read = () => window.__KESTRUNE__.invoke('sensor_request', { request: { action: 'alerts.list' } });
    const texts = [];
    for (let i = 0; i < 8; ++i) texts.push(JSON.stringify(await read()));
    for (const value of await Promise.all([read(), read(), read()])) texts.push(JSON.stringify(value));
    return { same: texts.every((t) => t === texts[0]), value: JSON.parse(texts[0]) };)JS");
  ASSERT_EQ(wait_exit(pid_, 0s), -1) << "the program ended: " << read_file(home_.dir / "desktop.log");
  ASSERT_TRUE(read.contains("value")) << read.dump().substr(0, 500) << "\n" << read_file(home_.dir / "desktop.log");
  const Json& answer = read["value"];
  EXPECT_EQ(answer["same"], true);
  EXPECT_TRUE(answer["value"] == data_) << answer["value"].dump().substr(0, 500);
  // The program is still there and answers.
  EXPECT_EQ(invoke_from_page(socket_, "fit_window", {{"height", 300}}), Json({{"value", nullptr}}));
}

TEST_F(DesktopWithLargeAnswers, ALongAnswerComesInPiecesThatAreTakenOnce) {
  // The page's own side of the bridge, as its helper script uses it: the first piece
  // names the answer and, for a list, is the answer with the list left empty; the page
  // asks for each further piece, a part of the list, by that name and its index. Every
  // piece says which it is and how many there are.
  const Json read = page(socket_, R"JS(
    const handler = window.webkit.messageHandlers.kestrune;
    const refusal = async (message) => { try { await handler.postMessage(message); return null; } catch (e) { return e.message; } };
    const first = await handler.postMessage({ cmd: 'sensor_request', args: { request: { action: 'alerts.list' } } });
    const unknown = await refusal({ rest: first.id + 1, index: 1 });
    // Not a request for a piece: a command message without its command.
    const unnumbered = JSON.parse(await handler.postMessage({ rest: first.id })).error;
    const parts = [first];
    while (parts.length < first.count) parts.push(await handler.postMessage({ rest: first.id, index: parts.length }));
    const pieces = parts.map((p) => p.piece);
    const bytes = pieces.map((p) => new TextEncoder().encode(p).length);
    const value = JSON.parse(pieces[0]);
    const emptied = JSON.stringify(value.ok.items);
    for (const piece of pieces.slice(1)) value.ok.items.push(...JSON.parse(piece));
    return {
      path: first.path, emptied, pieces: pieces.length, longest: Math.max(...bytes),
      numbered: parts.every((p, i) => p.id === first.id && p.index === i && p.count === first.count),
      unknown, unnumbered, again: await refusal({ rest: first.id, index: first.count - 1 }),
      negative: await refusal({ rest: -1, index: 1 }),
      value: value.ok,
    };)JS");
  ASSERT_TRUE(read.contains("value")) << read.dump().substr(0, 500) << "\n" << read_file(home_.dir / "desktop.log");
  const Json& r = read["value"];
  EXPECT_EQ(r["path"], Json({"ok", "items"}));
  EXPECT_EQ(r["emptied"], "[]");
  EXPECT_EQ(r["numbered"], true);
  const std::size_t size = Json{{"ok", data_}}.dump().size();
  EXPECT_GE(r["pieces"].get<std::size_t>(), size / (256 * 1024));
  EXPECT_LE(r["longest"].get<std::size_t>(), 256u * 1024);
  for (const char* refused : {"unknown", "again", "negative"}) {
    EXPECT_EQ(r[refused], "The answer is no longer available.") << refused;
  }
  EXPECT_EQ(r["unnumbered"], "The command message is malformed.");
  EXPECT_TRUE(r["value"] == data_) << r["value"].dump().substr(0, 500);
}

// Stray requests for pieces, as another script of the page might post them: before the
// page's first request for a further piece of a long answer, a request for that piece
// without its index and one with it. The first takes nothing; the second takes the piece, and
// the call whose answer it was fails with a clear text instead of resolving short. An
// answer on its way beside it arrives whole.
const char* const kStrayRequests = R"JS(
    const handler = window.webkit.messageHandlers.kestrune;
    const proto = Object.getPrototypeOf(handler);
    const post = proto.postMessage;
    const strays = [];
    let victim = null;
    proto.postMessage = async function (message) {
      if (message !== null && typeof message === 'object' && 'rest' in message) {
        if (victim === null) {
          victim = message.rest;
          for (const stray of [{ rest: victim }, { rest: victim, index: message.index }]) {
            try {
              const reply = await post.call(this, stray);
              strays.push(typeof reply === 'string' ? JSON.parse(reply).error : reply.index === message.index && 'taken');
            } catch (e) {
              strays.push(e.message);
            }
          }
        }
      }
      return post.call(this, message);
    };
    const call = (action) => window.__KESTRUNE__.invoke('sensor_request', { request: { action } })
      .then((value) => ({ value }), (error) => ({ error }));
    const settle = async (calls) => { try { return await Promise.all(calls); } finally { proto.postMessage = post; } };
)JS";

TEST_F(DesktopWithLargeAnswers, AStrayRequestForAPieceFailsThatAnswerClearlyAndNoOther) {
  const Json read = page(socket_, std::string(kStrayRequests) + R"JS(
    const [first, second] = await settle([call('alerts.list'), call('alerts.list')]);
    return { first, second, strays };)JS");
  ASSERT_TRUE(read.contains("value")) << read.dump().substr(0, 500) << "\n" << read_file(home_.dir / "desktop.log");
  const Json& r = read["value"];
  EXPECT_EQ(r["strays"], Json({"The command message is malformed.", "taken"}));
  // Whichever answer the strays took a piece of fails; the other arrives whole.
  const auto items = [](const Json& got) {
    return got.value("value", Json::object()).value("items", Json::array()).size();
  };
  const bool first_whole = r["first"].value("value", Json()) == data_;
  const Json& hit = first_whole ? r["second"] : r["first"];
  const Json& whole = first_whole ? r["first"] : r["second"];
  EXPECT_EQ(hit.value("error", Json()), "The answer arrived incomplete.")
      << "resolved with " << items(hit) << " of " << data_["items"].size() << " items";
  EXPECT_TRUE(whole.value("value", Json()) == data_) << whole.dump().substr(0, 300);

  // A long text cut between characters fails the same way, rather than resolving to null.
  const Json text = page(socket_, std::string(kStrayRequests) + R"JS(
    const [note] = await settle([call('credits.summary')]);
    return { note, strays };)JS");
  ASSERT_TRUE(text.contains("value")) << text.dump().substr(0, 500);
  EXPECT_EQ(text["value"]["strays"], Json({"The command message is malformed.", "taken"}));
  EXPECT_EQ(text["value"]["note"].value("error", Json()), "The answer arrived incomplete.")
      << text["value"]["note"].dump().substr(0, 300);
}

// The page's helper uses a long answer only when every piece it gets is the one it asked
// for: a piece of another answer, one repeated, one that counts another number of pieces
// or one without its text fails the call with a clear text.
TEST_F(DesktopWithLargeAnswers, APieceThatIsNotTheOneAskedForFailsTheCall) {
  const Json read = page(socket_, R"JS(
    const handler = window.webkit.messageHandlers.kestrune;
    const proto = Object.getPrototypeOf(handler);
    const post = proto.postMessage;
    const changes = {
      another: (p) => ({ ...p, id: p.id + 1 }),
      repeated: (p) => ({ ...p, index: p.index - 1 }),
      recounted: (p) => ({ ...p, count: p.count + 1 }),
      textless: (p) => ({ id: p.id, index: p.index, count: p.count }),
    };
    const out = {};
    try {
      for (const [what, change] of Object.entries(changes)) {
        proto.postMessage = async function (message) {
          const reply = await post.call(this, message);
          return message !== null && typeof message === 'object' && message.index === 2 ? change(reply) : reply;
        };
        out[what] = await window.__KESTRUNE__.invoke('sensor_request', { request: { action: 'alerts.list' } })
          .then((value) => ({ items: value.items.length }), (error) => ({ error }));
      }
    } finally {
      proto.postMessage = post;
    }
    return out;)JS");
  ASSERT_TRUE(read.contains("value")) << read.dump().substr(0, 500) << "\n" << read_file(home_.dir / "desktop.log");
  for (const char* what : {"another", "repeated", "recounted", "textless"}) {
    EXPECT_EQ(read["value"][what], Json({{"error", "The answer arrived incomplete."}})) << what;
  }
}

// The program with a list of alerts of some 7 MB and a short wait for the next piece of
// a long answer: six seconds instead of sixty.
class DesktopWithLargeAnswersAndAShortWait : public DesktopWithLargeAnswers {
 protected:
  virtual int wait_ms() const { return 6000; }
  int alert_count() const override { return 30000; }
  std::vector<std::string> program_env() override {
    std::vector<std::string> env = home_.env();
    env.push_back("KESTRUNE_TEST_ANSWER_WAIT_MS=" + std::to_string(wait_ms()));
    return env;
  }
  Json long_answers() { return probe(socket_, {{"op", "long-answers"}}).value("value", Json()); }
};

// The wait starts again with each piece taken: a page that asks for its first pieces
// each half a wait after the one before is served to the end, after two waits and more.
TEST_F(DesktopWithLargeAnswersAndAShortWait, APageThatTakesPiecesSlowlyIsServedToTheEnd) {
  const Json read = page(socket_, R"JS(
    const handler = window.webkit.messageHandlers.kestrune;
    const proto = Object.getPrototypeOf(handler);
    const post = proto.postMessage;
    const start = Date.now();
    let slow = 5;
    proto.postMessage = async function (message) {
      if (message !== null && typeof message === 'object' && 'rest' in message && slow-- > 0) {
        await new Promise((resolve) => setTimeout(resolve, )JS" + std::to_string(wait_ms() / 2) + R"JS());
      }
      return post.call(this, message);
    };
    try {
      const value = await window.__KESTRUNE__.invoke('sensor_request', { request: { action: 'alerts.list' } });
      return { value, ms: Date.now() - start };
    } catch (error) {
      return { error, ms: Date.now() - start };
    } finally {
      proto.postMessage = post;
    })JS");
  ASSERT_TRUE(read.contains("value")) << read.dump().substr(0, 500) << "\n" << read_file(home_.dir / "desktop.log");
  const Json& r = read["value"];
  EXPECT_GT(r["ms"].get<int>(), 2 * wait_ms());
  EXPECT_FALSE(r.contains("error")) << r["error"] << " after " << r["ms"] << " ms";
  EXPECT_TRUE(r.value("value", Json()) == data_) << r.value("value", Json()).dump().substr(0, 300);
}

// The resident memory of a process, in bytes.
std::size_t resident_bytes(pid_t pid) {
  std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// The same with a wait long enough for twelve of those answers to be made before the
// first is dropped.
class DesktopWithManyLargeAnswers : public DesktopWithLargeAnswersAndAShortWait {
 protected:
  int wait_ms() const override { return 20000; }
};

// Long answers that the page never takes are dropped once their wait is over, and the
// memory they took goes back to the system: the program comes back to at most half of
// what they added to it.
TEST_F(DesktopWithManyLargeAnswers, AnswersNobodyTakesGiveTheirMemoryBack) {
  const std::size_t before = resident_bytes(pid_);
  // Four at a time, three times: only the first piece of each reaches the page.
  const Json firsts = page(socket_, R"JS(
    const handler = window.webkit.messageHandlers.kestrune;
    const ids = [];
    for (let round = 0; round < 3; ++round) {
      const ask = () => handler.postMessage({ cmd: 'sensor_request', args: { request: { action: 'alerts.list' } } });
      for (const first of await Promise.all([ask(), ask(), ask(), ask()])) ids.push(first.index === 0 && first.id);
    }
    return ids;)JS");
  ASSERT_EQ(firsts["value"].size(), 12u) << firsts.dump().substr(0, 500);
  for (const Json& id : firsts["value"]) ASSERT_TRUE(id.is_number_integer()) << firsts.dump().substr(0, 500);
  const Json held = long_answers();
  const std::size_t peak = resident_bytes(pid_);
  ASSERT_GT(peak, before);
  // Every answer is dropped once its wait is over...
  ASSERT_TRUE(wait_until([&] { return long_answers() == Json({{"answers", 0}, {"bytes", 0}}); }))
      << long_answers();
  // ...and the memory goes back.
  std::size_t now = 0;
  EXPECT_TRUE(wait_until([&] { return (now = resident_bytes(pid_)) < before + (peak - before) / 2; }, 60s))
      << "resident before " << before / 1024 << " KiB, with " << held["answers"] << " answers held (" << held["bytes"]
      << " bytes) " << peak / 1024 << " KiB, after they were dropped " << now / 1024 << " KiB";
}

TEST_F(DesktopWithLargeAnswers, LongAnswersOfEveryShapeReachThePageWhole) {
  // A long text and a list of items each longer than a piece come as one text cut
  // between characters; a list under a name that script objects also have ("__proto__")
  // comes cut by that list and fills the answer's own property.
  const Json read = page(socket_, R"JS(
    const out = {};
    for (const action of ['credits.summary', 'free.usage', 'posture.summary']) {
      out[action] = await window.__KESTRUNE__.invoke('sensor_request', { request: { action } });
    }
    return JSON.stringify(out);)JS");
  ASSERT_TRUE(read.contains("value") && read["value"].is_string()) << read.dump().substr(0, 500);
  const Json got = Json::parse(read["value"].get<std::string>());
  for (const auto& [action, data] : shapes_.items()) {
    EXPECT_TRUE(got[action] == data) << action << ": " << got[action].dump().substr(0, 300);
  }
}

// Launch modes need no display and create no window.
TEST(DesktopModes, WindowlessModesEndWithTheirCodes) {
  Home home;
  struct Case {
    std::string arg;
    int code;
  };
  const Case cases[] = {
      {"--finish-update", 0}, {"--background-update", 0}, {"--update-build-info", 0},
      {"--resume-migration", 0}, {"--update-worker", 1}, {"--remove-update-service", 0},
  };
  for (const auto& c : cases) {
    fs::path out = home.dir / "out.txt";
    pid_t pid = spawn({kProgram, c.arg}, home.env(), out.string());
    EXPECT_EQ(wait_exit(pid), c.code) << c.arg << ": " << read_file(out);
    if (c.arg == "--update-build-info") {
      Json info = Json::parse(read_file(out), nullptr, false);
      EXPECT_TRUE(info.is_object() && info.contains("version")) << read_file(out);
    }
  }
  // The windowed program without a display cannot start.
  fs::path out = home.dir / "out.txt";
  pid_t pid = spawn({kProgram}, home.env(), out.string());
  EXPECT_EQ(wait_exit(pid), 101);
  EXPECT_NE(read_file(out).find("Cannot start Kestrune"), std::string::npos) << read_file(out);
}

}  // namespace
