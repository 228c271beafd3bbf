#pragma once

// kestrune-hook as a real process, for the integration tests: runs of the program, the
// fake sensor listener, and the fixtures of a run in direct and in managed mode.

#include <gtest/gtest.h>

#include <dirent.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/build_info.h"
#include "common/testing.h"
#include "hook/platform.h"

namespace hook_itest {

namespace fs = std::filesystem;
using nlohmann::json;

inline const std::string kHook = KESTRUNE_BUILD_DIR "/kestrune-hook";
inline const std::string kListener = KESTRUNE_FAKES_DIR "/hook-listener";
inline const std::string kCommand = KESTRUNE_FAKES_DIR "/hook-command";

inline std::string hex(std::string_view bytes) {
  static constexpr char d[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) out += {d[b >> 4], d[b & 15]};
  return out;
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_file(const fs::path& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary);
  out << data;
}

struct TempDir {
  fs::path path;
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "kestrune-hook-XXXXXX").string();
    path = mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

struct Outcome {
  std::string out, err;
  int code = -1;
};

struct Options {
  std::vector<std::string> env = {};
  std::string input = {};
  int input_delay_ms = 0;
  std::string cwd = {};
  // Standard output: "pipe" (read by the test), "closed" (no handle at all), "broken"
  // (a pipe nobody reads) or "read-only" (a handle open for reading only).
  std::string output = "pipe";
  // A safety net for runs that must end by themselves: past it the program is killed
  // and the outcome's code is -2.
  int limit_ms = 0;
  // A descriptor of the test handed to the program as this number (open there).
  int extra_fd = -1;
  int extra_fd_as = -1;
  // Standard input and output handed over non-blocking, as event-loop programs leave
  // their pipes.
  bool nonblocking = false;
  // Standard output is first read this long after the program has filled the pipe (or
  // ended)...
  int output_delay_ms = 0;
  // ...and after this has returned; it is told whether the pipe was full (the program
  // is in its write) rather than the program ended.
  std::function<void(bool filled)> before_read = {};
};

// Runs a program to its end with the given environment, standard input and folder.
inline Outcome run(const std::string& program, const std::vector<std::string>& args, const Options& o) {
  int in[2], out[2], err[2];
  EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
  if (o.nonblocking) {
    // The flag belongs to the open pipe ends, so the program's copies share it.
    for (int fd : {in[0], out[1]}) EXPECT_EQ(fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK), 0);
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  int broken[2] = {-1, -1};
  if (o.output == "closed") {
    posix_spawn_file_actions_addclose(&fa, 1);
  } else if (o.output == "read-only") {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_RDONLY, 0);
  } else if (o.output == "broken") {
    EXPECT_EQ(pipe2(broken, O_CLOEXEC), 0);
    close(broken[0]);
    posix_spawn_file_actions_adddup2(&fa, broken[1], 1);
  } else {
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  }
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  if (o.extra_fd >= 0) posix_spawn_file_actions_adddup2(&fa, o.extra_fd, o.extra_fd_as);
  if (!o.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, o.cwd.c_str());
  std::vector<std::string> argv_s = {program};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv, envp;
  for (auto& s : argv_s) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s = o.env;
  for (auto& s : env_s) envp.push_back(s.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (broken[1] >= 0) close(broken[1]);
  close(in[0]);
  close(out[1]);
  close(err[1]);
  Outcome result;
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << program;
    close(in[1]);
    close(out[0]);
    close(err[0]);
    return result;
  }
  std::thread writer([fd = in[1], &o] {
    if (o.input_delay_ms) std::this_thread::sleep_for(std::chrono::milliseconds(o.input_delay_ms));
    signal(SIGPIPE, SIG_IGN);
    size_t done = 0;
    while (done < o.input.size()) {
      ssize_t n = write(fd, o.input.data() + done, o.input.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    close(fd);
  });
  if (o.output_delay_ms || o.before_read) {
    // A full pipe is where a writer meets a stream that is not ready.
    const int capacity = fcntl(out[0], F_GETPIPE_SZ);
    int queued = 0;
    bool filled = false;
    for (int round = 0; round < 6000; ++round) {
      siginfo_t ended{};
      if (waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOHANG | WNOWAIT) != 0 || ended.si_pid != 0) break;
      if (ioctl(out[0], FIONREAD, &queued) == 0 && queued >= capacity) {
        filled = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(o.output_delay_ms));
    if (o.before_read) o.before_read(filled);
  }
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  char buf[65536];
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(o.limit_ms);
  bool killed = false;
  while (open_count > 0) {
    int wait_ms = -1;
    if (o.limit_ms > 0 && !killed) {
      wait_ms = static_cast<int>(std::max<long long>(
          0, std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count()));
    }
    if (poll(fds, 2, wait_ms) == 0 && o.limit_ms > 0 && !killed) {
      kill(pid, SIGKILL);
      killed = true;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  writer.join();
  int status = 0;
  waitpid(pid, &status, 0);
  result.code = killed ? -2 : WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

inline std::vector<std::string> cmdline_of(const fs::path& proc_entry) {
  std::string raw = read_file(proc_entry / "cmdline");
  std::vector<std::string> args;
  std::string current;
  for (char c : raw) {
    if (c == '\0') {
      args.push_back(current);
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  return args;
}

// Waits until no report process of the hook is left, so that absent receipts are
// really absent.
inline void wait_for_reports() {
  for (int round = 0; round < 3000; ++round) {
    bool running = false;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
      std::error_code link_ec;
      if (fs::read_symlink(entry.path() / "exe", link_ec) != kHook) continue;
      // A process that has just been started may not show its arguments yet.
      auto args = cmdline_of(entry.path());
      if (args.empty() || (args.size() >= 2 && args[1] == "--report")) running = true;
    }
    if (!running) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ADD_FAILURE() << "report processes did not finish";
}

inline std::vector<std::string> list(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The fake sensor listener, killed at the end of the test.
struct Listener {
  pid_t pid = -1;
  int port = 0;
  int family = 4;
  fs::path record, script;

  Listener(const fs::path& dir, int family, long uid = -1) : family(family) {
    record = dir / ("record" + std::to_string(family));
    script = dir / ("script" + std::to_string(family) + ".json");
    fs::create_directories(record);
    fs::permissions(record, fs::perms::all);
    set_replies(json::array({json::object()}));
    fs::permissions(script, fs::perms::all);
    int out[2];
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<std::string> args = {kListener, "--record", record.string(), "--script", script.string(),
                                     "--family", std::to_string(family)};
    if (uid >= 0) args.insert(args.end(), {"--uid", std::to_string(uid)});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid, kListener.c_str(), &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    close(out[0]);
    port = std::atoi(line.c_str());
    EXPECT_GT(port, 0) << "listener did not start";
  }
  ~Listener() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  void set_replies(const json& replies) { write_file(script, json{{"replies", replies}}.dump()); }
  // Recorded requests, oldest first: {head, body}.
  std::vector<std::pair<std::string, std::string>> requests() const {
    std::map<int, std::pair<std::string, std::string>> numbered;
    for (const auto& e : fs::directory_iterator(record)) {
      if (e.path().extension() != ".head") continue;
      auto body = e.path();
      body.replace_extension(".body");
      std::string head = read_file(e.path());
      if (head.starts_with(kSettle)) continue;
      numbered[std::stoi(e.path().stem().string())] = {std::move(head), read_file(body)};
    }
    std::vector<std::pair<std::string, std::string>> out;
    for (auto& [n, request] : numbered) out.push_back(std::move(request));
    return out;
  }
  void clear() {
    for (const auto& e : fs::directory_iterator(record)) fs::remove(e.path());
  }
  // Returns once the listener has recorded every request sent to it before this call:
  // it takes its connections in turn, and this one, the last, is recorded last. Whether
  // a program that has ended had sent its request is known only then.
  bool settle() const {
    const int fd = socket(family == 6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_storage address{};
    socklen_t length = 0;
    if (family == 6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&address);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      a->sin6_port = htons(static_cast<uint16_t>(port));
      length = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&address);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a->sin_port = htons(static_cast<uint16_t>(port));
      length = sizeof *a;
    }
    const std::string request = std::string(kSettle) + "\r\n\r\n";
    const bool sent = connect(fd, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
                      send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
    const bool recorded = sent && kestrune::testing::wait_for_file(record / "settled", [&] {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(record, ec)) {
        if (e.path().extension() == ".head" && read_file(e.path()).starts_with(kSettle)) return true;
      }
      return false;
    });
    close(fd);
    return recorded;
  }
  static constexpr std::string_view kSettle = "GET /settle HTTP/1.1";
};

inline const std::string kEvent = R"({ "session_id" : "s-1", "tool_input": {"command": "ls -la"}, "z": 1, "a": "é" })";

struct HookFixture : ::testing::Test {
  TempDir tmp;
  fs::path home = tmp.path / "home dir";
  fs::path receipts = tmp.path / "receipts";
  fs::path config = tmp.path / "sensor.yaml";
  fs::path descriptor_path = tmp.path / "hook.json";

  void SetUp() override { fs::create_directories(home); }

  std::vector<std::string> base_env() const {
    return {"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + home.string()};
  }

  void write_config(int port, const std::string& host = "127.0.0.1", const std::string& extra = "") {
    std::string listen = host == "::1" ? "'[::1]:" + std::to_string(port) + "'" : host + ":" + std::to_string(port);
    write_file(config, "listen: " + listen + "\n" + extra);
  }

  json descriptor(const std::string& event = "PreToolUse", int seconds = 30) const {
    return {{"seconds", seconds}, {"agent", "claude"}, {"event", event}, {"sensor_config", config.string()},
            {"directory", receipts.string()}};
  }

  Outcome hook(const json& d, Options o) {
    write_file(descriptor_path, d.dump());
    if (o.env.empty()) o.env = base_env();
    return run(kHook, {"--kestrune-hook", hex(descriptor_path.string())}, o);
  }

  // The one receipt the run left (waits for the report process), split into its parts.
  std::vector<std::string> receipt() {
    wait_for_reports();
    auto names = list(receipts);
    if (names.size() != 1) {
      ADD_FAILURE() << "expected one receipt, found " << names.size();
      return {};
    }
    EXPECT_EQ(fs::file_size(receipts / names[0]), 0u);
    std::vector<std::string> parts;
    std::stringstream ss(names[0]);
    for (std::string part; std::getline(ss, part, '.');) parts.push_back(part);
    fs::remove(receipts / names[0]);
    return parts;
  }

  std::string receipt_status() {
    auto parts = receipt();
    return parts.size() == 6 ? parts[3] : "<none>";
  }
};

inline std::map<std::string, std::string> query_of(const std::string& request_line) {
  std::map<std::string, std::string> q;
  auto start = request_line.find('?');
  auto end = request_line.find(' ', start);
  std::stringstream ss(request_line.substr(start + 1, end - start - 1));
  for (std::string kv; std::getline(ss, kv, '&');) {
    auto eq = kv.find('=');
    q[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  return q;
}

// A run in managed mode: the fake managed command records what it was given in `record`
// and prints the content of `output`.
struct HookManagedFixture : HookFixture {
  fs::path record = tmp.path / "record";
  fs::path output = tmp.path / "output";
  void SetUp() override {
    HookFixture::SetUp();
    fs::create_directories(record);
  }
  std::vector<std::string> env(std::vector<std::string> extra = {}) const {
    auto e = base_env();
    e.push_back("KESTRUNE_MANAGED_BRIDGE=yes");
    e.push_back("HOOK_COMMAND_RECORD=" + record.string());
    e.push_back("HOOK_COMMAND_OUTPUT=" + output.string());
    e.insert(e.end(), extra.begin(), extra.end());
    return e;
  }
  json managed(std::vector<std::string> args, int seconds = 30) const {
    auto d = descriptor("PreToolUse", seconds);
    d["args"] = args;
    d.erase("sensor_config");  // the managed branch does not need it
    return d;
  }
  std::vector<std::string> recorded(const std::string& name) const {
    std::vector<std::string> items;
    std::string raw = read_file(record / name), current;
    for (char c : raw) {
      if (c == '\0') {
        items.push_back(current);
        current.clear();
      } else {
        current.push_back(c);
      }
    }
    return items;
  }
};

}  // namespace hook_itest
