// Starts the peer and kestrune-desktop in turn, each with a fresh home, and measures
// from just before the spawn to first paint: the page loaded and two animation frames
// passed. The peer reports that moment itself (CLOCK_MONOTONIC on stdout); in
// kestrune-desktop the same script runs through the test probe once the program's own
// page has loaded, as the peer runs it from its load signal. Until the probe's socket is
// there the driver only retries the connection: polling the page itself would put work
// in the web process while the page loads, which the peer does not have. Prints the
// medians and their ratio.
//
//   desktop-bench RUNS PEER DESKTOP WORKDIR
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;
namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr auto kTimeout = 60s;

// Run once the program's page has loaded: the first frame is on screen once two
// animation frames have passed.
constexpr const char* kAfterPaint =
    "if (location.protocol !== 'kestrune:') return false;"
    "await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r))); return true;";

long long now_ns() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

// A fresh home with its XDG folders; the process environment with them in place.
std::vector<std::string> fresh_home(const fs::path& dir) {
  for (const char* sub : {"home", "run", "data", "config", "cache"}) fs::create_directories(dir / sub);
  ::chmod((dir / "run").c_str(), 0700);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view v = *e;
    if (v.starts_with("HOME=") || v.starts_with("XDG_RUNTIME_DIR=") || v.starts_with("XDG_DATA_HOME=") ||
        v.starts_with("XDG_CONFIG_HOME=") || v.starts_with("XDG_CACHE_HOME=") || v.starts_with("KESTRUNE_TEST_PROBE="))
      continue;
    env.emplace_back(v);
  }
  env.push_back("HOME=" + (dir / "home").string());
  env.push_back("XDG_RUNTIME_DIR=" + (dir / "run").string());
  env.push_back("XDG_DATA_HOME=" + (dir / "data").string());
  env.push_back("XDG_CONFIG_HOME=" + (dir / "config").string());
  env.push_back("XDG_CACHE_HOME=" + (dir / "cache").string());
  return env;
}

// Spawns `program` in its own process group, stderr to `log`, stdout to `out_fd` (or
// /dev/null when it is -1).
pid_t spawn(const std::string& program, const std::vector<std::string>& env, const fs::path& log, int out_fd) {
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (out_fd >= 0)
    posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  else
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, program.c_str(), &actions, &attr, argv, envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return pid;
}

// Ends the process group: a polite signal, then a hard one after five seconds.
void end(pid_t pid) {
  ::kill(-pid, SIGTERM);
  auto limit = std::chrono::steady_clock::now() + 5s;
  while (::waitpid(pid, nullptr, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > limit) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  // The web helpers left in the group: gone before the next start.
  ::kill(-pid, SIGKILL);
  for (int i = 0; i < 1000 && ::kill(-pid, 0) == 0; ++i) std::this_thread::sleep_for(5ms);
}

void remove_dir(const fs::path& dir) {
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}

// One request to the test probe; nothing when the socket is not there yet.
std::optional<Json> probe(const fs::path& socket_path, const Json& request) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_path.c_str(), sizeof(addr.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  timeval wait{30, 0};  // a stuck page must not stall the run
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
  std::string line = request.dump() + "\n";
  ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
  std::string answer;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof(buf), 0)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  Json parsed = Json::parse(answer, nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

std::string tail(const fs::path& log) {
  std::ifstream in(log);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  return text.size() > 2000 ? text.substr(text.size() - 2000) : text;
}

// Milliseconds from spawn to first paint, or nothing (with the reason on stderr).
std::optional<double> time_peer(const std::string& peer, const fs::path& dir) {
  auto env = fresh_home(dir);
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  long long start = now_ns();
  pid_t pid = spawn(peer, env, dir / "peer.log", out[1]);
  ::close(out[1]);
  if (pid < 0) {
    ::close(out[0]);
    std::fprintf(stderr, "desktop-bench: cannot start %s\n", peer.c_str());
    return std::nullopt;
  }
  std::string text;
  char buf[256];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof(buf))) > 0;) {
    text.append(buf, static_cast<std::size_t>(n));
    if (text.find('\n') != std::string::npos) break;
  }
  ::close(out[0]);
  end(pid);
  long long painted = std::atoll(text.c_str());
  if (painted <= start) {
    std::fprintf(stderr, "desktop-bench: the peer reported no paint\n%s", tail(dir / "peer.log").c_str());
    return std::nullopt;
  }
  return (painted - start) / 1e6;
}

std::optional<double> time_desktop(const std::string& desktop, const fs::path& dir) {
  auto env = fresh_home(dir);
  fs::path socket = dir / "probe.sock";
  env.push_back("KESTRUNE_TEST_PROBE=" + socket.string());
  long long start = now_ns();
  pid_t pid = spawn(desktop, env, dir / "desktop.log", -1);
  if (pid < 0) {
    std::fprintf(stderr, "desktop-bench: cannot start %s\n", desktop.c_str());
    return std::nullopt;
  }
  auto limit = std::chrono::steady_clock::now() + kTimeout;
  std::optional<long long> painted;
  std::string last = "no answer from the test probe (is this a test build?)";
  while (!painted && std::chrono::steady_clock::now() < limit) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) {
      last = "the program ended";
      pid = -1;
      break;
    }
    auto answer = probe(socket, {{"op", "eval-after-load"}, {"window", "main"}, {"script", kAfterPaint}});
    if (answer && answer->value("value", Json()) == true) {
      painted = now_ns();
      break;
    }
    if (answer) {
      // The probe answered but the page did not paint: no point in asking again.
      last = answer->dump();
      break;
    }
    std::this_thread::sleep_for(2ms);
  }
  if (pid > 0) end(pid);
  if (!painted) {
    std::fprintf(stderr, "desktop-bench: kestrune-desktop never painted: %s\n%s", last.c_str(),
                 tail(dir / "desktop.log").c_str());
    return std::nullopt;
  }
  return (*painted - start) / 1e6;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: desktop-bench RUNS PEER DESKTOP WORKDIR\n");
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  int runs = std::max(1, std::atoi(argv[1]));
  std::string peer = argv[2], desktop = argv[3];
  fs::path work = argv[4];

  // One unrecorded round of each first, so both start from the same warm file cache.
  if (!time_peer(peer, work / "warm-peer") || !time_desktop(desktop, work / "warm-desktop")) return 1;
  remove_dir(work / "warm-peer");
  remove_dir(work / "warm-desktop");

  std::vector<double> peers, ours;
  for (int i = 0; i < runs; ++i) {
    // Alternate which goes first, so neither always follows the other.
    fs::path p = work / ("peer-" + std::to_string(i)), d = work / ("desktop-" + std::to_string(i));
    std::optional<double> a, b;
    if (i % 2 == 0) {
      a = time_peer(peer, p);
      b = time_desktop(desktop, d);
    } else {
      b = time_desktop(desktop, d);
      a = time_peer(peer, p);
    }
    if (!a || !b) return 1;
    peers.push_back(*a);
    ours.push_back(*b);
    std::printf("round %d %.3f %.3f\n", i + 1, *a, *b);
    std::fflush(stdout);
    remove_dir(p);
    remove_dir(d);
  }
  double mp = median(peers), mo = median(ours);
  std::printf("peer %.3f\ndesktop %.3f\npeer_min %.3f\npeer_max %.3f\ndesktop_min %.3f\ndesktop_max %.3f\n", mp, mo,
              *std::min_element(peers.begin(), peers.end()), *std::max_element(peers.begin(), peers.end()),
              *std::min_element(ours.begin(), ours.end()), *std::max_element(ours.begin(), ours.end()));
  return 0;
}
