#pragma once

// kestrune-desktop as a real process under a real session, for the end-to-end tests of
// the shell: starts and ends of processes, a private home, an X server with a window
// manager and a D-Bus session bus, and requests to the program's test probe.

#include <dirent.h>
#include <fcntl.h>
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

namespace desktop_e2e {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

inline const std::string kProgram = std::string(KESTRUNE_BUILD_DIR) + "/kestrune-desktop";
inline constexpr const char* kIdentifier = "com.marrowgate.kestrune.sensor";

// The limit only ends a wait that would otherwise hang: on a machine busy with parallel
// builds, starting the program and its web process alone has taken over 30 s.
inline bool wait_until(const std::function<bool()>& ready, std::chrono::seconds limit = 120s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ready()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return ready();
}

// Starts `argv` with exactly `env`, output and errors to `out`, in `cwd` when given, as
// the leader of a new session when asked.
inline pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& out,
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
inline int wait_exit(pid_t pid, std::chrono::seconds limit = 30s) {
  int status = 0;
  bool done = wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, limit);
  if (!done) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The exit code within the limit, as wait_exit; a process still running then is killed.
inline int finish(pid_t pid, std::chrono::seconds limit = 60s) {
  const int code = wait_exit(pid, limit);
  if (code < 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  return code;
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A private home with its XDG folders, in a fresh temporary folder named after `prefix`.
struct Home {
  fs::path dir;
  explicit Home(const std::string& prefix = "kestrune-e2e") {
    std::string tmpl = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
    dir = mkdtemp(tmpl.data());
    for (auto sub : {"home", "data", "config", "cache"}) fs::create_directories(dir / sub);
    fs::create_directories(dir / "run");
    chmod((dir / "run").c_str(), 0700);
  }
  ~Home() {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
  Home(const Home&) = delete;
  Home& operator=(const Home&) = delete;

  // The program's environment in this home: each of `changed` replaces the private default.
  std::vector<std::string> env(const std::map<std::string, std::string>& changed = {}) const {
    std::map<std::string, std::string> values = {
        {"HOME", (dir / "home").string()},          {"XDG_RUNTIME_DIR", (dir / "run").string()},
        {"XDG_DATA_HOME", (dir / "data").string()}, {"XDG_CONFIG_HOME", (dir / "config").string()},
        {"XDG_CACHE_HOME", (dir / "cache").string()}};
    for (const auto& [name, value] : changed) values[name] = value;
    std::vector<std::string> entries = {
        "PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"), "NO_AT_BRIDGE=1"};
    for (const auto& [name, value] : values) entries.push_back(name + "=" + value);
    return entries;
  }
};

// The command that runs a program as the account `uid` (and its group of the same
// number), for a test run as root.
inline std::vector<std::string> as_account(uid_t uid) {
  return {"setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid), "--clear-groups", "--"};
}

// An X server with a window manager and a D-Bus session bus, ended with its whole
// process group. `as` goes before its command line: a session of another account
// (setpriv), whose programs then run as that account too.
struct Session {
  pid_t leader = -1;
  std::vector<std::string> env;

  bool start(const Home& home, const std::vector<std::string>& as = {}) {
    fs::path dir = home.dir / "session";
    for (int attempt = 0; attempt < 3 && leader < 0; ++attempt) {
      fs::remove_all(dir);
      fs::create_directories(dir);
      // The session's folder is the home's owner's: the session writes its environment there.
      struct stat home_st {};
      if (stat(home.dir.c_str(), &home_st) != 0 || chown(dir.c_str(), home_st.st_uid, home_st.st_gid) != 0) return false;
      std::vector<std::string> argv = as;
      for (std::string arg : {"xvfb-run", "-a", "-s", "-screen 0 1280x800x24 -nolisten tcp", "dbus-run-session", "--",
                              "sh", KESTRUNE_E2E_DIR "/session.sh"})
        argv.push_back(arg);
      argv.push_back(dir.string());
      pid_t pid = spawn(argv, home.env(), (dir / "session.log").string(), {}, true);
      if (pid < 0) continue;
      bool up = wait_until([&] {
        int status;
        return fs::exists(dir / "env") || waitpid(pid, &status, WNOHANG) == pid;
      });
      if (up && fs::exists(dir / "env")) {
        leader = pid;
        std::ifstream in(dir / "env");
        for (std::string line; std::getline(in, line);) env.push_back(line);
      } else {
        kill(-pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
    }
    return leader > 0;
  }
  ~Session() {
    if (leader > 0) {
      kill(-leader, SIGTERM);
      if (wait_exit(leader, 10s) < 0) {
        kill(-leader, SIGKILL);
        waitpid(leader, nullptr, 0);
      }
    }
  }
};

// One request to the program's test probe.
inline Json probe(const fs::path& socket_path, const Json& request) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_path.c_str(), sizeof(addr.sun_path) - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(fd);
    return Json{{"ok", false}, {"error", "cannot connect"}};
  }
  std::string line = request.dump() + "\n";
  send(fd, line.data(), line.size(), MSG_NOSIGNAL);
  std::string answer;
  char buf[65536];
  for (ssize_t n; (n = recv(fd, buf, sizeof(buf), 0)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
  close(fd);
  Json parsed = Json::parse(answer, nullptr, false);
  return parsed.is_discarded() ? Json{{"ok", false}, {"error", "no answer"}} : parsed;
}

// True once the probe listens and answers that the main window's page has loaded (a
// request made before the load waits for it).
inline bool page_loaded(const fs::path& socket_path) {
  auto answer = probe(socket_path, {{"op", "eval-after-load"},
                                    {"window", "main"},
                                    {"script", "return document.readyState === 'complete' && !!window.__KESTRUNE__"}});
  return answer.value("value", Json()) == true;
}

// The processes of the session led by `leader` whose command is `name`.
inline std::vector<pid_t> session_processes(pid_t leader, const std::string& name) {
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

}  // namespace desktop_e2e
