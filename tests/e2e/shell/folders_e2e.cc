// kestrune-desktop and the account's folders: a folder of another account is refused
// before anything is made in it, and folder variables that the XDG rules make invalid
// (relative or empty) are ignored, so that the program's folders never depend on the
// working folder it was started from.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

const std::string kProgram = std::string(KESTRUNE_BUILD_DIR) + "/kestrune-desktop";
constexpr const char* kIdentifier = "com.marrowgate.kestrune.sensor";
constexpr uid_t kNobody = 65534;

// The limit only ends a wait that would otherwise hang: on a machine busy with parallel
// builds, starting the program and its web process alone has taken over 30 s.
bool wait_until(const std::function<bool()>& ready, std::chrono::seconds limit = 120s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ready()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return ready();
}

// Starts `argv` with exactly `env`, output and errors to `out`, in `cwd` when given.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& out,
            const fs::path& cwd = {}, bool new_session = false) {
  std::vector<char*> args, envp;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  short flags = POSIX_SPAWN_SETSIGDEF;
  if (new_session) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr, flags);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return rc == 0 ? pid : -1;
}

// The exit code, once the process has ended within the limit; -1 otherwise.
int wait_exit(pid_t pid, std::chrono::seconds limit = 60s) {
  int status = 0;
  bool done = wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, limit);
  if (!done) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The exit code within the limit, as wait_exit; a process still running then is killed.
int finish(pid_t pid, std::chrono::seconds limit = 60s) {
  const int code = wait_exit(pid, limit);
  if (code < 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  return code;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A private home with its XDG folders in a fresh temporary folder, an X server with a
// window manager and a D-Bus session bus.
struct Desk {
  fs::path dir;
  pid_t leader = -1;
  std::vector<std::string> session_env;

  Desk() {
    std::string tmpl = (fs::temp_directory_path() / "kestrune-folders-XXXXXX").string();
    dir = mkdtemp(tmpl.data());
    for (auto sub : {"home", "data", "config", "cache"}) fs::create_directories(dir / sub);
    fs::create_directories(dir / "run");
    chmod((dir / "run").c_str(), 0700);
  }
  ~Desk() {
    if (leader > 0) {
      kill(-leader, SIGTERM);
      if (wait_exit(leader, 10s) < 0) {
        kill(-leader, SIGKILL);
        waitpid(leader, nullptr, 0);
      }
    }
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }

  // The program's folder variables: each of `changed` replaces the private default.
  std::vector<std::string> env(const std::map<std::string, std::string>& changed = {}) const {
    std::map<std::string, std::string> values = {
        {"HOME", (dir / "home").string()},          {"XDG_RUNTIME_DIR", (dir / "run").string()},
        {"XDG_DATA_HOME", (dir / "data").string()}, {"XDG_CONFIG_HOME", (dir / "config").string()},
        {"XDG_CACHE_HOME", (dir / "cache").string()}};
    for (const auto& [name, value] : changed) values[name] = value;
    std::vector<std::string> entries = {
        "PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"), "NO_AT_BRIDGE=1"};
    for (const auto& [name, value] : values) entries.push_back(name + "=" + value);
    entries.insert(entries.end(), session_env.begin(), session_env.end());
    return entries;
  }

  bool start_session() {
    fs::path session = dir / "session";
    for (int attempt = 0; attempt < 3 && leader < 0; ++attempt) {
      fs::remove_all(session);
      fs::create_directories(session);
      pid_t pid = spawn({"xvfb-run", "-a", "-s", "-screen 0 1280x800x24 -nolisten tcp", "dbus-run-session", "--", "sh",
                         std::string(KESTRUNE_E2E_DIR) + "/session.sh", session.string()},
                        env(), (session / "session.log").string(), {}, true);
      if (pid < 0) continue;
      bool up = wait_until([&] {
        int status;
        return fs::exists(session / "env") || waitpid(pid, &status, WNOHANG) == pid;
      });
      if (up && fs::exists(session / "env")) {
        leader = pid;
        std::ifstream in(session / "env");
        for (std::string line; std::getline(in, line);) session_env.push_back(line);
      } else {
        kill(-pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
    }
    return leader > 0;
  }
};

// True once the program's test probe answers that the page has loaded.
bool page_loaded(const fs::path& socket_path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_path.c_str(), sizeof(addr.sun_path) - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(fd);
    return false;
  }
  std::string line = Json{{"op", "eval-after-load"},
                          {"window", "main"},
                          {"script", "return document.readyState === 'complete' && !!window.__KESTRUNE__"}}
                         .dump() +
                     "\n";
  send(fd, line.data(), line.size(), MSG_NOSIGNAL);
  std::string answer;
  char buf[4096];
  for (ssize_t n; (n = recv(fd, buf, sizeof(buf), 0)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
  close(fd);
  Json parsed = Json::parse(answer, nullptr, false);
  return !parsed.is_discarded() && parsed.value("value", Json()) == true;
}

// Root ignores permission bits, so a start as root with a user's environment (sudo -E)
// would fill the user's folders with items the user can neither use nor remove. Each
// base folder of another account ends the start as a folder that cannot be used does,
// naming the folder and its owner, with nothing made in it: the data folder at the
// check for a pending folder migration (code 1), the others as a failed start (101).
TEST(DesktopFolders, AFolderOfAnotherAccountIsRefusedBeforeAnythingIsMadeInIt) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another account";
  Desk desk;
  ASSERT_TRUE(desk.start_session()) << read_file(desk.dir / "session" / "session.log");
  const std::pair<const char*, int> kinds[] = {
      {"XDG_RUNTIME_DIR", 101}, {"XDG_DATA_HOME", 1}, {"XDG_CONFIG_HOME", 101}, {"XDG_CACHE_HOME", 101}};
  for (const auto& [variable, expected] : kinds) {
    SCOPED_TRACE(variable);
    const fs::path foreign = desk.dir / (std::string("foreign-") + variable);
    fs::create_directories(foreign);
    chmod(foreign.c_str(), 0700);
    ASSERT_EQ(chown(foreign.c_str(), kNobody, kNobody), 0);
    const fs::path out = desk.dir / (std::string(variable) + ".log");
    pid_t pid = spawn({kProgram}, desk.env({{variable, foreign.string()}}), out.string());
    ASSERT_GT(pid, 0);
    const int code = finish(pid);
    EXPECT_EQ(code, expected) << read_file(out);
    EXPECT_NE(read_file(out).find("The folder " + foreign.string() + " belongs to the account nobody (65534)"),
              std::string::npos)
        << read_file(out);
    EXPECT_TRUE(fs::is_empty(foreign));
  }
}

// With every folder variable relative, two starts from two working folders are one
// program: the second hands over to the first and ends with code 0, and neither makes
// anything in its working folder. The folders are those of the unset variables, and
// the program's children (its sensor) do not see the variables either.
TEST(DesktopFolders, RelativeFolderVariablesAreIgnored) {
  Desk desk;
  ASSERT_TRUE(desk.start_session()) << read_file(desk.dir / "session" / "session.log");
  const std::map<std::string, std::string> relative = {
      {"XDG_RUNTIME_DIR", "rt"}, {"XDG_DATA_HOME", "data"}, {"XDG_CONFIG_HOME", "config"},
      {"XDG_CACHE_HOME", "cache"}, {"XDG_STATE_HOME", "state"}};
  const fs::path first_cwd = desk.dir / "first";
  const fs::path second_cwd = desk.dir / "second";
  fs::create_directories(first_cwd);
  fs::create_directories(second_cwd);
  // The program beside the fake sensor, which records the variables it sees.
  const fs::path sensor = desk.dir / "install" / "sensor";
  fs::create_directories(sensor);
  const fs::path program = desk.dir / "install" / "kestrune-desktop";
  fs::copy_file(kProgram, program);
  fs::copy_file(fs::path(KESTRUNE_FAKES_DIR) / "fake-sensor", sensor / "kestrune.exe");
  Json names = Json::array();
  for (const auto& [name, value] : relative) names.push_back(name);
  std::ofstream(sensor / "scenario.json") << Json{{"log", "calls.jsonl"}, {"record_env", names}}.dump();

  const fs::path probe = desk.dir / "probe.sock";
  std::vector<std::string> env = desk.env(relative);
  env.push_back("KESTRUNE_TEST_PROBE=" + probe.string());
  pid_t first = spawn({program.string()}, env, (desk.dir / "first.log").string(), first_cwd);
  ASSERT_GT(first, 0);
  EXPECT_TRUE(wait_until([&] { return page_loaded(probe); })) << read_file(desk.dir / "first.log");
  // The page asks the sensor at once: every call saw none of the variables.
  EXPECT_TRUE(wait_until([&] { return !read_file(sensor / "calls.jsonl").empty(); }));
  std::istringstream calls(read_file(sensor / "calls.jsonl"));
  for (std::string line; std::getline(calls, line);) {
    const Json record = Json::parse(line, nullptr, false);
    ASSERT_TRUE(record.is_object()) << line;
    for (const auto& [name, value] : relative) EXPECT_TRUE(record["env"][name].is_null()) << name << ": " << line;
  }

  pid_t second =
      spawn({program.string()}, desk.env(relative), (desk.dir / "second.log").string(), second_cwd);
  EXPECT_EQ(finish(second), 0) << read_file(desk.dir / "second.log");
  EXPECT_EQ(finish(first, 0s), -1) << read_file(desk.dir / "first.log");

  EXPECT_TRUE(fs::is_empty(first_cwd));
  EXPECT_TRUE(fs::is_empty(second_cwd));
  const fs::path home = desk.dir / "home";
  EXPECT_TRUE(fs::exists(home / ".cache" / kIdentifier / "instance.lock"));
  EXPECT_TRUE(fs::is_directory(home / ".local" / "share" / kIdentifier / "webview"));
}

}  // namespace
