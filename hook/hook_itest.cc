// kestrune-hook as a real process: against the fake sensor listener, with the fake
// managed command, and leaving receipts through its detached report process.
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

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Paths come from build-time macros: kHook is the program under test, while the listener and the
// command are fakes that stand in for the sensor and for a managed command.
const std::string kHook = KESTRUNE_BUILD_DIR "/kestrune-hook";
const std::string kListener = KESTRUNE_FAKES_DIR "/hook-listener";
const std::string kCommand = KESTRUNE_FAKES_DIR "/hook-command";

// Each byte becomes two lowercase hex digits, high half first, so "/t" (bytes 0x2f, 0x74) gives
// "2f74". The hook's descriptor path and its --report argument are passed in this form.
std::string hex(std::string_view bytes) {
  static constexpr char d[] = "0123456789abcdef";
  std::string out;
  // The loop reads unsigned char so that bytes at or above 0x80 are not sign-extended; a byte 0xC3
  // gives "c3". Then b >> 4 picks the high digit and b & 15 the low one.
  for (unsigned char b : bytes) out += {d[b >> 4], d[b & 15]};
  return out;
}

// Reads the whole file as raw bytes. A file that cannot be opened gives an empty string, and
// recorded() and cmdline_of() rely on that.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Truncates any existing file, so each call replaces the whole contents.
void write_file(const fs::path& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary);
  out << data;
}

// A unique folder under the system temp folder, created on construction and removed recursively on
// destruction. Removal errors are swallowed so that teardown never throws.
struct TempDir {
  fs::path path;
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "kestrune-hook-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in place, which is why the pattern is held in a
    // writable std::string.
    path = mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Captured stdout, stderr and code. The code is the exit status, or 128 plus the signal number for
// a killed program; it is -2 when limit_ms killed it and stays -1 when the program could not be
// started.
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
  // The number the program sees extra_fd under. It is used only when extra_fd >= 0.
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
Outcome run(const std::string& program, const std::vector<std::string>& args, const Options& o) {
  // All pipes are close-on-exec so the test's own ends never leak into the program. Only the
  // dup2'd copies at 0, 1 and 2 survive the exec.
  int in[2], out[2], err[2];
  EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
  // Only the child's ends (the read end of stdin, the write end of stdout) are made non-blocking.
  // The test's write end and the stderr pipe stay blocking.
  if (o.nonblocking) {
    // The flag belongs to the open pipe ends, so the program's copies share it.
    for (int fd : {in[0], out[1]}) EXPECT_EQ(fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK), 0);
  }
  // File actions run in the child in the order they are added, after fork and before exec.
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  int broken[2] = {-1, -1};
  // With fd 1 closed, the program starts with no stdout at all. The out pipe is still read below
  // and sees EOF at once because its write end is closed here.
  if (o.output == "closed") {
    posix_spawn_file_actions_addclose(&fa, 1);
  } else if (o.output == "read-only") {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_RDONLY, 0);
  } else if (o.output == "broken") {
    // The read end is closed before the spawn, so every write the program makes to its stdout
    // finds no reader (EPIPE or SIGPIPE).
    EXPECT_EQ(pipe2(broken, O_CLOEXEC), 0);
    close(broken[0]);
    posix_spawn_file_actions_adddup2(&fa, broken[1], 1);
  } else {
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  }
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  if (o.extra_fd >= 0) posix_spawn_file_actions_adddup2(&fa, o.extra_fd, o.extra_fd_as);
  // addchdir_np is a glibc extension; the program starts in cwd, while the test's own folder is
  // unchanged.
  if (!o.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, o.cwd.c_str());
  // argv[0] is the program path itself, followed by args.
  std::vector<std::string> argv_s = {program};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv, envp;
  for (auto& s : argv_s) argv.push_back(s.data());
  argv.push_back(nullptr);
  // The environment is exactly o.env: nothing from the test's environment is passed on. An empty
  // list starts the program with no variables at all.
  std::vector<std::string> env_s = o.env;
  for (auto& s : env_s) envp.push_back(s.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn, not posix_spawnp: program must be a path, and PATH is not searched.
  int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // The test closes the child's ends. EOF on out and err then arrives only once every process
  // holding those write ends (the program and anything it started) has closed them.
  if (broken[1] >= 0) close(broken[1]);
  close(in[0]);
  close(out[1]);
  close(err[1]);
  Outcome result;
  // Spawn failure: the test's remaining ends are closed and the Outcome keeps code -1 with empty
  // output.
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << program;
    close(in[1]);
    close(out[0]);
    close(err[0]);
    return result;
  }
  // Input is fed on its own thread so that a program writing a lot before reading all its input
  // cannot deadlock against the read loop below. Closing fd afterwards gives the program EOF.
  std::thread writer([fd = in[1], &o] {
    if (o.input_delay_ms) std::this_thread::sleep_for(std::chrono::milliseconds(o.input_delay_ms));
    // SIGPIPE is ignored process-wide so that a program exiting without reading its input makes
    // write fail rather than killing the test binary. The loop then stops at the first failure.
    signal(SIGPIPE, SIG_IGN);
    size_t done = 0;
    // write may take part of the data, so the loop continues from done until all of it is written
    // or a write fails.
    while (done < o.input.size()) {
      ssize_t n = write(fd, o.input.data() + done, o.input.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    close(fd);
  });
  // Polls every 10 ms, at most 6000 rounds (about 60 s), until the program has ended or the stdout
  // pipe is full. Only then does the delay run and before_read get called, all before anything is
  // read.
  if (o.output_delay_ms || o.before_read) {
    // A full pipe is where a writer meets a stream that is not ready.
    const int capacity = fcntl(out[0], F_GETPIPE_SZ);
    int queued = 0;
    bool filled = false;
    for (int round = 0; round < 6000; ++round) {
      siginfo_t ended{};
      // WNOWAIT only peeks: the child stays unreaped, so waitpid at the end still gets its status.
      // With WNOHANG, si_pid stays 0 while the child runs, so a nonzero si_pid means it has ended.
      if (waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOHANG | WNOWAIT) != 0 || ended.si_pid != 0) break;
      // FIONREAD reports the bytes queued. Once they reach the capacity, a blocking writer is
      // stuck in write and a non-blocking one gets EAGAIN.
      if (ioctl(out[0], FIONREAD, &queued) == 0 && queued >= capacity) {
        filled = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(o.output_delay_ms));
    if (o.before_read) o.before_read(filled);
  }
  // stdout and stderr are drained together, so that neither pipe can fill and stall the program.
  // sinks[i] is where fds[i]'s bytes go.
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  char buf[65536];
  // until matters only when limit_ms > 0; otherwise poll waits without a timeout.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(o.limit_ms);
  bool killed = false;
  while (open_count > 0) {
    int wait_ms = -1;
    if (o.limit_ms > 0 && !killed) {
      // Remaining time until the limit, clamped at 0. With a 20000 ms limit and 19995 ms gone,
      // poll waits 5 ms, and with the limit passed it returns at once.
      wait_ms = static_cast<int>(std::max<long long>(
          0, std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count()));
    }
    // A poll that times out means the limit has passed. The program is killed once; after that the
    // wait is unbounded and reading continues until both pipes report EOF.
    if (poll(fds, 2, wait_ms) == 0 && o.limit_ms > 0 && !killed) {
      kill(pid, SIGKILL);
      killed = true;
    }
    for (int i = 0; i < 2; ++i) {
      // POLLHUP and POLLERR also lead to a read, which then returns 0 or -1 and closes that side.
      // Skipping them would make poll return at once forever on a hung-up pipe.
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
  // The writer is joined before reaping; it ends once all input is written or a write fails.
  writer.join();
  int status = 0;
  waitpid(pid, &status, 0);
  // Example: a program that exits with 3 gives 3, and one ended by SIGTERM (15) gives 143. A kill
  // by the limit gives -2 whatever the status says.
  result.code = killed ? -2 : WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

// /proc/<pid>/cmdline holds the arguments, each ended by a NUL. Any trailing bytes without a NUL
// are dropped, and an empty file gives no arguments.
std::vector<std::string> cmdline_of(const fs::path& proc_entry) {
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
void wait_for_reports() {
  // At most 3000 rounds of 10 ms, so about 30 s, before the wait is reported as failed.
  for (int round = 0; round < 3000; ++round) {
    bool running = false;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
      std::error_code link_ec;
      // With an error code, an unreadable or vanished exe link yields an empty path, which never
      // equals kHook, so such entries are skipped.
      if (fs::read_symlink(entry.path() / "exe", link_ec) != kHook) continue;
      // A process that has just been started may not show its arguments yet.
      auto args = cmdline_of(entry.path());
      // A hook process counts as a report process when its first argument is --report. It also
      // counts when its arguments are not readable yet, in case it is one.
      if (args.empty() || (args.size() >= 2 && args[1] == "--report")) running = true;
    }
    if (!running) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ADD_FAILURE() << "report processes did not finish";
}

// Sorted file names of dir. A missing folder gives an empty list rather than an error, since ec
// swallows the failure.
std::vector<std::string> list(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The fake sensor listener, killed at the end of the test.
struct Listener {
  // port is read from the listener's first line of output. family is 4 or 6 and chooses the
  // loopback address settle() connects to.
  pid_t pid = -1;
  int port = 0;
  int family = 4;
  fs::path record, script;

  // Record folder and script file carry the family in their names, so two listeners can share one
  // folder, as ConfigurationOverrideUnlessExplicit does.
  Listener(const fs::path& dir, int family, long uid = -1) : family(family) {
    record = dir / ("record" + std::to_string(family));
    script = dir / ("script" + std::to_string(family) + ".json");
    fs::create_directories(record);
    // All permissions on the record folder and the script let a listener running under another uid
    // (the --uid option) write its records and read its replies.
    fs::permissions(record, fs::perms::all);
    // The script is written before the listener starts, so it exists when the listener begins; the
    // default holds a single empty reply object.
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
  // SIGKILL and then waitpid, so no listener or zombie outlives the test.
  ~Listener() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  // Rewrites the whole script as {"replies": [...]}.
  void set_replies(const json& replies) { write_file(script, json{{"replies", replies}}.dump()); }
  // Recorded requests, oldest first: {head, body}.
  std::vector<std::pair<std::string, std::string>> requests() const {
    // Files come in pairs, such as 3.head and 3.body. A map keyed by the number gives true numeric
    // order, so 10 follows 9, whereas sorting by name would put "10" first.
    std::map<int, std::pair<std::string, std::string>> numbered;
    for (const auto& e : fs::directory_iterator(record)) {
      if (e.path().extension() != ".head") continue;
      auto body = e.path();
      body.replace_extension(".body");
      std::string head = read_file(e.path());
      // The probe that settle() sends is left out, so counts here are only of requests from the
      // hook.
      if (head.starts_with(kSettle)) continue;
      numbered[std::stoi(e.path().stem().string())] = {std::move(head), read_file(body)};
    }
    std::vector<std::pair<std::string, std::string>> out;
    for (auto& [n, request] : numbered) out.push_back(std::move(request));
    return out;
  }
  // Removes every recorded file, and any settle probe with them, so the next case counts from
  // zero.
  void clear() {
    for (const auto& e : fs::directory_iterator(record)) fs::remove(e.path());
  }
  // Returns once the listener has recorded every request sent to it before this call:
  // it takes its connections in turn, and this one, the last, is recorded last. Whether
  // a program that has ended had sent its request is known only then.
  bool settle() const {
    // Connects over the listener's own family: IPv6 loopback for family 6, IPv4 loopback
    // otherwise.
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
    // A request line and an empty header block, with no body.
    const std::string request = std::string(kSettle) + "\r\n\r\n";
    // MSG_NOSIGNAL turns a peer that has already closed into a send error rather than SIGPIPE.
    const bool sent = connect(fd, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
                      send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
    // The predicate scans the record folder for a head starting with kSettle. Once it is found,
    // every earlier connection has been recorded too, since the listener takes them in turn.
    const bool recorded = sent && kestrune::testing::wait_for_file(record / "settled", [&] {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(record, ec)) {
        if (e.path().extension() == ".head" && read_file(e.path()).starts_with(kSettle)) return true;
      }
      return false;
    });
    // The socket stays open until recording is confirmed or the wait gives up.
    close(fd);
    return recorded;
  }
  static constexpr std::string_view kSettle = "GET /settle HTTP/1.1";
};

// Spacing, key order and a non-ASCII character are deliberate: the hook must forward this body
// byte for byte, while its answer on stdout is re-encoded.
const std::string kEvent = R"({ "session_id" : "s-1", "tool_input": {"command": "ls -la"}, "z": 1, "a": "é" })";

struct HookFixture : ::testing::Test {
  // Each test gets a fresh folder. receipts is not created here, so a missing folder shows that no
  // report ran.
  TempDir tmp;
  // The space in "home dir" makes path_home show percent-encoding (%20).
  fs::path home = tmp.path / "home dir";
  fs::path receipts = tmp.path / "receipts";
  fs::path config = tmp.path / "sensor.yaml";
  fs::path descriptor_path = tmp.path / "hook.json";

  void SetUp() override { fs::create_directories(home); }

  std::vector<std::string> base_env() const {
    // Only PATH and HOME, so nothing from the test's own environment reaches the hook.
    return {"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + home.string()};
  }

  void write_config(int port, const std::string& host = "127.0.0.1", const std::string& extra = "") {
    std::string listen = host == "::1" ? "'[::1]:" + std::to_string(port) + "'" : host + ":" + std::to_string(port);
    write_file(config, "listen: " + listen + "\n" + extra);
  }

  // The descriptor the hook reads: its deadline in seconds, the agent, the event, the sensor
  // configuration path and the receipt folder.
  json descriptor(const std::string& event = "PreToolUse", int seconds = 30) const {
    return {{"seconds", seconds}, {"agent", "claude"}, {"event", event}, {"sensor_config", config.string()},
            {"directory", receipts.string()}};
  }

  Outcome hook(const json& d, Options o) {
    // The descriptor goes through a file whose path is hex-encoded after --kestrune-hook. An empty
    // env is replaced by base_env(), so hook() cannot run with no environment; run() is called
    // directly for that.
    write_file(descriptor_path, d.dump());
    if (o.env.empty()) o.env = base_env();
    return run(kHook, {"--kestrune-hook", hex(descriptor_path.string())}, o);
  }

  // The one receipt the run left (waits for the report process), split into its parts.
  std::vector<std::string> receipt() {
    // Report processes are detached from the hook, so the receipt may appear after the run
    // returns.
    wait_for_reports();
    auto names = list(receipts);
    if (names.size() != 1) {
      ADD_FAILURE() << "expected one receipt, found " << names.size();
      return {};
    }
    // Receipts carry their data only in the name, so each one must be empty.
    EXPECT_EQ(fs::file_size(receipts / names[0]), 0u);
    std::vector<std::string> parts;
    std::stringstream ss(names[0]);
    // claude.PreToolUse.1800000000.0.<32 hex>.agent splits into 6 parts: agent, event, seconds,
    // status, execution ID and timeout owner.
    for (std::string part; std::getline(ss, part, '.');) parts.push_back(part);
    // Removed so that the next case in the same fixture again finds exactly one receipt.
    fs::remove(receipts / names[0]);
    return parts;
  }

  std::string receipt_status() {
    auto parts = receipt();
    return parts.size() == 6 ? parts[3] : "<none>";
  }
};

// Takes the text between '?' and the next space and splits it on '&' and '='. "POST /p?a=1&b=2
// HTTP/1.1" gives {a: 1, b: 2}. Values keep their percent-encoding.
std::map<std::string, std::string> query_of(const std::string& request_line) {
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

TEST(HookInvocation, PrintsOnlyWhatTheCommandLineAsksFor) {
  // The program prints what it was built with, byte for byte.
  const std::string info(kestrune::build_info_text());
  // Every case exits 0 with nothing on stderr. Only "version" (extra arguments ignored) and
  // "build-info" print anything. "Version" and malformed --kestrune-hook or --report calls are
  // silent.
  const std::string version_line = "kestrune " + std::string(kestrune::app_version()) + "\n";
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{}, ""},
      {{"version"}, version_line},
      {{"version", "extra", "more"}, version_line},
      {{"build-info"}, info + "\n"},
      {{"Version"}, ""},
      {{"--help"}, ""},
      {{"--kestrune-hook"}, ""},
      {{"--kestrune-hook", "2f", "extra"}, ""},
      {{"--report", "7b7d", "extra"}, ""},
      {{"--kestrune-hook", "zz"}, ""},
  };
  for (const auto& c : cases) {
    // A minimal environment, so no configuration or managed-mode variable from the test reaches
    // these runs.
    auto r = run(kHook, c.args, {.env = {"PATH=/usr/bin:/bin"}});
    EXPECT_EQ(r.out, c.out) << testing::PrintToString(c.args);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.code, 0);
  }
}

TEST_F(HookFixture, DirectRunPostsTheEventAndAnswersOnBothLoopbacks) {
  // The same run against an IPv4 and an IPv6 listener, each closed when its iteration ends.
  for (int family : {4, 6}) {
    SCOPED_TRACE(family);
    Listener sensor(tmp.path, family);
    sensor.set_replies(json::array({{{"body", R"({"output":{"b":1,"a":"é","s":"😀\n"},"other":true})"}}}));
    // The token contains spaces, and they must reach the Authorization header unchanged.
    write_config(sensor.port, family == 6 ? "::1" : "127.0.0.1", "telemetry:\n  local_token: tok en 1\n");
    auto env = base_env();
    // Proxy settings never apply to the loopback post.
    for (const char* v : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) env.push_back(std::string(v) + "=http://127.0.0.1:9/");
    auto r = hook(descriptor("PreToolUse", 30), {.env = env, .input = kEvent});
    // Wall-clock seconds after the run, the upper bound for the time in the receipt's name.
    const auto ended_s = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
    EXPECT_EQ(r.out, R"({"a":"\u00e9","b":1,"s":"\ud83d\ude00\n"})");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.code, 0);

    auto requests = sensor.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& [head, body] = requests[0];
    EXPECT_EQ(body, kEvent);  // byte for byte
    std::string line = head.substr(0, head.find("\r\n"));
    EXPECT_TRUE(line.starts_with("POST /v1/hooks/claude-code?event=PreToolUse&started=")) << line;
    EXPECT_TRUE(line.ends_with(" HTTP/1.1")) << line;
    auto q = query_of(line);
    std::vector<std::string> keys;
    for (const auto& [k, v] : q) keys.push_back(k);
    // Exactly these seven query keys, sorted because they come from a std::map.
    EXPECT_EQ(keys, (std::vector<std::string>{"client_pid", "deadline", "event", "execution", "path_home", "started", "timeout_owner"}));
    // Both values are nanoseconds since the epoch; a 30 s descriptor gives a difference of 30 ×
    // 10^9 = 30'000'000'000.
    EXPECT_EQ(std::stoull(q["deadline"]) - std::stoull(q["started"]), 30'000'000'000ull);
    EXPECT_EQ(q["timeout_owner"], "agent");
    // '/' is sent as %2F and the space as %20. The expected value fixes the temp folder as /tmp,
    // so home is /tmp/<temp name>/home dir.
    EXPECT_EQ(q["path_home"], "%2Ftmp%2F" + home.parent_path().filename().string() + "%2Fhome%20dir");
    EXPECT_TRUE(std::regex_match(q["execution"], std::regex("[0-9a-f]{32}")));
    EXPECT_GT(std::stoul(q["client_pid"]), 0u);
    std::string host = family == 6 ? "[::1]" : "127.0.0.1";
    EXPECT_NE(head.find("\r\nHost: " + host + ":" + std::to_string(sensor.port) + "\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nUser-Agent: Kestrune hook\r\n"), std::string::npos);
    EXPECT_NE(head.find("\r\nContent-Type: application/json\r\n"), std::string::npos);
    EXPECT_NE(head.find("\r\nAuthorization: Bearer tok en 1\r\n"), std::string::npos);
    EXPECT_NE(head.find("\r\nContent-Length: " + std::to_string(kEvent.size()) + "\r\n"), std::string::npos);

    auto parts = receipt();
    ASSERT_EQ(parts.size(), 6u);
    EXPECT_EQ(parts[0], "claude");
    EXPECT_EQ(parts[1], "PreToolUse");
    // The receipt is named by its time, between the run's start and its end as seen here.
    EXPECT_GE(std::stoll(parts[2]), static_cast<long long>(std::stoull(q["started"]) / 1'000'000'000));
    EXPECT_LE(std::stoll(parts[2]), ended_s);
    EXPECT_EQ(parts[3], "0");
    // Receipt and request carry the same execution ID, which ties them together.
    EXPECT_EQ(parts[4], q["execution"]);
    EXPECT_EQ(parts[5], "agent");
  }
}

TEST_F(HookFixture, SensorRepliesDecideAnswerAndStatus) {
  Listener sensor(tmp.path, 4);
  write_config(sensor.port);
  const std::string answer_body = R"({"output":{"decision":"allow"}})";
  const std::string answer = R"({"decision":"allow"})";
  // Only a 200 reply with a JSON body whose non-empty output object is not marked failed yields an
  // answer and status 0. Bodies up to 4194304 bytes pass in every framing, one byte more fails,
  // and any other status fails, 201 and 204 included.
  struct Case {
    std::string name;
    json reply;
    int seconds;
    std::string out;
    std::string status;
  } cases[] = {
      {"content length", {{"body", answer_body}}, 30, answer, "0"},
      {"chunked", {{"body", answer_body}, {"mode", "chunked"}, {"chunk", 3}}, 30, answer, "0"},
      {"close delimited", {{"body", answer_body}, {"mode", "close"}}, 30, answer, "0"},
      {"100 continue first", {{"body", answer_body}, {"continue", true}}, 30, answer, "0"},
      {"empty output object", {{"body", R"({"output":{}})"}}, 30, "", "0"},
      {"failed reply", {{"body", R"({"failed":true,"output":{"a":1}})"}}, 30, "", "1"},
      {"not json", {{"body", "<html>"}}, 30, "", "1"},
      {"201", {{"status", 201}, {"body", answer_body}}, 30, "", "1"},
      {"204", {{"status", 204}, {"body", ""}}, 30, "", "1"},
      {"302", {{"status", 302}, {"headers", {"Location: http://127.0.0.1:1/"}}}, 30, "", "1"},
      {"401", {{"status", 401}, {"headers", {"WWW-Authenticate: Basic"}}}, 30, "", "1"},
      {"500", {{"status", 500}}, 30, "", "1"},
      {"exactly 4 MiB", {{"body", answer_body}, {"pad_to", 4194304}}, 30, answer, "0"},
      {"4 MiB and one byte", {{"body", answer_body}, {"pad_to", 4194305}}, 30, "", "1"},
      {"4 MiB and one byte chunked", {{"body", answer_body}, {"pad_to", 4194305}, {"mode", "chunked"}, {"chunk", 65536}}, 30, "", "1"},
      {"4 MiB and one byte close delimited", {{"body", answer_body}, {"pad_to", 4194305}, {"mode", "close"}}, 30, "", "1"},
      {"closes without reply", {{"mode", "hangup"}}, 30, "", "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sensor.set_replies(json::array({c.reply}));
    // Clearing after set_replies means requests() counts only this case's request.
    sensor.clear();
    auto r = hook(descriptor("Stop", c.seconds), {.input = kEvent});
    // Sizes are compared first, giving a short failure message before the full comparison.
    EXPECT_EQ(r.out.size(), c.out.size());
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(sensor.requests().size(), 1u);
    // Even a failed reply exits 0 with nothing on stderr: the failure shows only in the receipt.
    EXPECT_EQ(receipt_status(), c.status);
  }

  // An answer later than the deadline is not waited for. A machine too slow to send the
  // request before a short deadline proves nothing about this (the run rightly ends at
  // its deadline all the same); it is then made again with more time.
  SCOPED_TRACE("answers after the deadline");
  bool sent = false;
  // The deadline tries 1, 2, 4 and 8 s, and the reply is delayed 1.5 × that. A 2 s deadline meets
  // a 3000 ms delay, so an answer never comes in time.
  for (int seconds = 1; seconds <= 8 && !sent; seconds *= 2) {
    SCOPED_TRACE(std::to_string(seconds) + " s");
    sensor.set_replies(json::array({{{"body", answer_body}, {"delay_ms", 1500 * seconds}}}));
    sensor.clear();
    auto r = hook(descriptor("Stop", seconds), {.input = kEvent});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.code, 0);
    // 124 is the status for a run ended by its deadline.
    EXPECT_EQ(receipt_status(), "124");
    // Without settling, a request still in flight when the hook ended could go uncounted and
    // wrongly make the case look unsent.
    ASSERT_TRUE(sensor.settle()) << "the listener did not take a request";
    const auto requests = sensor.requests();
    EXPECT_LE(requests.size(), 1u);
    // Only a round in which the listener recorded the hook's request shows the deadline cut off
    // the wait; otherwise the deadline is doubled.
    sent = requests.size() == 1;
  }
  EXPECT_TRUE(sent) << "the hook never sent its request before the deadline";
}

TEST_F(HookFixture, NothingIsSentWithoutAUsableConfigurationAndInput) {
  Listener sensor(tmp.path, 4);
  const std::string listen = "listen: 127.0.0.1:" + std::to_string(sensor.port) + "\n";
  struct Case {
    std::string name;
    std::optional<std::string> config;  // nullopt: no file
    std::string input;
    int input_delay_ms;
    int seconds;
    std::string status;
  } cases[] = {
      {"no configuration file", std::nullopt, kEvent, 0, 30, "1"},
      {"listener not loopback", "listen: 0.0.0.0:" + std::to_string(sensor.port) + "\n", kEvent, 0, 30, "1"},
      {"listener given as a number", "listen: 9000\n", kEvent, 0, 30, "1"},
      {"two documents", listen + "---\n" + listen, kEvent, 0, 30, "1"},
      {"token with a tab", listen + "telemetry:\n  local_token: \"a\\tb\"\n", kEvent, 0, 30, "1"},
      {"configuration not UTF-8", listen + "# caf\xE9\n", kEvent, 0, 30, "1"},
      {"input is an array", listen, "[1]", 0, 30, "1"},
      {"input is empty", listen, "", 0, 30, "1"},
      {"input is not JSON", listen, "{", 0, 30, "1"},
      {"deadline passes while the input is read", listen, kEvent, 1500, 1, "124"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The configuration is removed every round and written only when the case has one, so "no
    // configuration file" really finds none.
    fs::remove(config);
    if (c.config) write_file(config, *c.config);
    auto r = hook(descriptor("Stop", c.seconds), {.input = c.input, .input_delay_ms = c.input_delay_ms});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(sensor.requests().size(), 0u);
    EXPECT_EQ(receipt_status(), c.status);
  }
}

TEST_F(HookFixture, FourMebibyteLimitsOnDescriptorAndInput) {
  Listener sensor(tmp.path, 4);
  write_config(sensor.port);
  const size_t limit = 4 * 1024 * 1024;
  // White space keeps the JSON valid at any size.
  auto padded = [](std::string text, size_t size) { return text + std::string(size - text.size(), ' '); };
  for (size_t size : {limit, limit + 1}) {
    SCOPED_TRACE(size);
    sensor.clear();
    // The descriptor is written padded, and run() is called directly because hook() would write it
    // again unpadded.
    write_file(descriptor_path, padded(descriptor("Stop").dump(), size));
    auto r = run(kHook, {"--kestrune-hook", hex(descriptor_path.string())}, {.env = base_env(), .input = kEvent});
    EXPECT_EQ(r.out, "");  // the default reply {"output":{}} answers with nothing
    // An oversized descriptor stops the run before any request and before any receipt. An
    // oversized input still leaves a receipt, with status 1.
    EXPECT_EQ(sensor.requests().size(), size == limit ? 1u : 0u);
    wait_for_reports();
    EXPECT_EQ(list(receipts).size(), size == limit ? 1u : 0u);
    // Clears this half's receipt so that the input half below finds exactly one, or none.
    fs::remove_all(receipts);

    sensor.clear();
    auto input = padded(kEvent, size);
    hook(descriptor("Stop"), {.input = input});
    auto requests = sensor.requests();
    ASSERT_EQ(requests.size(), size == limit ? 1u : 0u);
    if (!requests.empty()) {
      // The padded input reaches the sensor whole, spaces included.
      EXPECT_EQ(requests[0].second, input);
    }
    EXPECT_EQ(receipt_status(), size == limit ? "0" : "1");
  }
}

TEST_F(HookFixture, NonBlockingStandardStreamsAreWaitedFor) {
  Listener sensor(tmp.path, 4);
  write_config(sensor.port);
  // An answer many times the size of a pipe.
  const std::string text(1024 * 1024, 'x');
  const std::string big = R"({"text":")" + text + R"("})";
  // The reply wraps answer as its output. Both answers are single-key ASCII objects, so
  // re-encoding leaves them byte for byte as written.
  auto answer_with = [&](const std::string& answer) {
    sensor.clear();
    sensor.set_replies(json::array({{{"body", R"({"output":)" + answer + "}"}}}));
  };
  auto expect_one_request = [&] {
    auto requests = sensor.requests();
    EXPECT_EQ(requests.size(), 1u);
    if (!requests.empty()) {
      EXPECT_EQ(requests[0].second, kEvent);
    }
  };
  struct Case {
    std::string name;
    int input_delay_ms;
    int output_delay_ms;
    std::string answer;
  } cases[] = {
      {"the event arrives after 0.3 s", 300, 0, R"({"a":1})"},
      {"a 1 MB answer is read 0.5 s late", 0, 500, big},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer_with(c.answer);
    // nonblocking hands the hook O_NONBLOCK stdin and stdout. The cases add a late event (300 ms)
    // or a stdout first read 500 ms after the pipe fills.
    auto r = hook(descriptor("Stop", 30), {.input = kEvent,
                                           .input_delay_ms = c.input_delay_ms,
                                           .nonblocking = true,
                                           .output_delay_ms = c.output_delay_ms});
    EXPECT_EQ(r.out.size(), c.answer.size());
    // EXPECT_TRUE rather than EXPECT_EQ, so that a failure does not print a megabyte of text.
    EXPECT_TRUE(r.out == c.answer);
    EXPECT_EQ(r.code, 0);
    expect_one_request();
    EXPECT_EQ(receipt_status(), "0");
  }

  // The deadline holds until the write starts, never during it: a blocking output would
  // be written whole however slow its reader, and so is this one. The reader waits until
  // the hook is in its write and then until past the deadline the hook sent the sensor.
  // A machine too slow to reach the write before a short deadline proves nothing about
  // this: then the answer is rightly withheld, and the run is made again with more time.
  SCOPED_TRACE("a 1 MB answer is first read after the deadline");
  bool proven = false;
  // Deadlines of 3, 6, 12, 24 and 48 s; the loop stops at the first round that proves the point.
  for (int seconds = 3; seconds <= 48 && !proven; seconds *= 2) {
    SCOPED_TRACE(std::to_string(seconds) + " s");
    answer_with(big);
    bool writing = false;
    auto r = hook(descriptor("Stop", seconds), {.input = kEvent,
                                                .nonblocking = true,
                                                .before_read = [&](bool filled) {
                                                  writing = filled;
                                                  auto requests = sensor.requests();
                                                  // Not filled means the hook ended without writing,
                                                  // and without exactly one request there is no
                                                  // deadline to read; either way the round proves
                                                  // nothing.
                                                  if (!filled || requests.size() != 1) return;
                                                  const auto& head = requests[0].first;
                                                  auto q = query_of(head.substr(0, head.find("\r\n")));
                                                  // The deadline in the query is nanoseconds since the
                                                  // epoch, converted to a system_clock time point.
                                                  const auto deadline = std::chrono::system_clock::time_point(
                                                      std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                                          std::chrono::nanoseconds(std::stoull(q["deadline"]))));
                                                  // The deadline has already passed before the wait
                                                  // could start, so holding the read would prove
                                                  // nothing.
                                                  if (std::chrono::system_clock::now() >= deadline) return;
                                                  proven = true;
                                                  std::this_thread::sleep_until(deadline + std::chrono::milliseconds(200));
                                                }});
    EXPECT_EQ(r.code, 0);
    expect_one_request();
    // writing shows whether the pipe had filled, meaning the hook had started its write.
    if (writing) {
      // Whether or not the deadline passed during it, a write once started is finished.
      EXPECT_EQ(r.out.size(), big.size());
      EXPECT_TRUE(r.out == big);
      EXPECT_EQ(receipt_status(), "0");
    } else {
      // The hook ended without writing: only a passed deadline lets it.
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(receipt_status(), "124");
    }
  }
  EXPECT_TRUE(proven) << "the hook never reached its write before the deadline";
}

TEST_F(HookFixture, DescriptorOrConfigurationThatIsNoPlainFileEndsTheRunAtOnce) {
  Listener sensor(tmp.path, 4);
  write_config(sensor.port);
  // Each item is a path of one of the files made by make_hostile_files. limit_ms makes a hook that
  // blocks on such a file end as -2 instead of hanging the test.
  for (const auto& item : kestrune::testing::make_hostile_files(tmp.path / "hostile", 4 * 1024 * 1024 + 1)) {
    SCOPED_TRACE(item.name);
    // As the descriptor: the run ends before it starts, without a receipt.
    auto r = run(kHook, {"--kestrune-hook", hex(item.path.string())},
                 {.env = base_env(), .input = kEvent, .limit_ms = 20000});
    EXPECT_EQ(r.code, 0) << "-2: the hook did not end";
    EXPECT_EQ(r.out, "");
    wait_for_reports();
    // receipts never appears: a descriptor that cannot be read stops the run before any report.
    EXPECT_FALSE(fs::exists(receipts));
    // As the sensor configuration: the run fails, nothing is sent.
    auto d = descriptor("Stop");
    d["sensor_config"] = item.path.string();
    r = hook(d, {.input = kEvent, .limit_ms = 20000});
    EXPECT_EQ(r.code, 0) << "-2: the hook did not end";
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(sensor.requests().size(), 0u);
    // Read as sensor configuration, the same file fails the run with status 1.
    EXPECT_EQ(receipt_status(), "1");
    // Clears this item's receipt so the next item again finds exactly one.
    fs::remove_all(receipts);
  }
}

TEST_F(HookFixture, TokenOnlyWhenTheConfigurationHoldsAString) {
  Listener sensor(tmp.path, 4);
  struct Case {
    std::string telemetry;
    std::string header;  // empty: none
  } cases[] = {
      {"", ""},
      {"telemetry:\n  local_token: 12345\n", ""},
      {"telemetry:\n  local_token: ''\n", ""},
      {"telemetry:\n  local_token: '12345'\n", "Authorization: Bearer 12345\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.telemetry);
    sensor.clear();
    write_config(sensor.port, "127.0.0.1", c.telemetry);
    hook(descriptor("Stop"), {.input = kEvent});
    auto requests = sensor.requests();
    ASSERT_EQ(requests.size(), 1u);
    if (c.header.empty()) {
      EXPECT_EQ(requests[0].first.find("Authorization"), std::string::npos);
    } else {
      EXPECT_NE(requests[0].first.find("\r\n" + c.header), std::string::npos);
    }
    // No path_home outside PreToolUse.
    EXPECT_EQ(requests[0].first.find("path_home"), std::string::npos);
  }
}

TEST_F(HookFixture, ConfigurationOverrideUnlessExplicit) {
  Listener chosen_by_descriptor(tmp.path, 4);
  Listener chosen_by_environment(tmp.path, 6);
  write_config(chosen_by_descriptor.port);
  fs::path other = tmp.path / "other.yaml";
  // other.yaml points at the IPv6 listener, while the descriptor's configuration points at the
  // IPv4 one.
  write_file(other, "listen: '[::1]:" + std::to_string(chosen_by_environment.port) + "'\n");
  auto env = base_env();
  env.push_back("KESTRUNE_SENSOR_CONFIG=" + other.string());

  // With KESTRUNE_SENSOR_CONFIG set, it overrides the descriptor's sensor_config, so the IPv6
  // listener gets the request.
  hook(descriptor("Stop"), {.env = env, .input = kEvent});
  EXPECT_EQ(chosen_by_environment.requests().size(), 1u);
  EXPECT_EQ(chosen_by_descriptor.requests().size(), 0u);

  auto d = descriptor("Stop");
  d["explicit_config"] = true;
  // explicit_config makes the descriptor's choice win. Counts accumulate without clear(), so the
  // IPv6 listener stays at 1 and the IPv4 one reaches 1.
  hook(d, {.env = env, .input = kEvent});
  EXPECT_EQ(chosen_by_environment.requests().size(), 1u);
  EXPECT_EQ(chosen_by_descriptor.requests().size(), 1u);
  // Lets the report processes of both runs end before the fixture's folder is removed.
  wait_for_reports();
}

TEST_F(HookFixture, RefusedConnectionFailsTheRun) {
  // A port held by a socket that does not listen refuses connections, and no other
  // test can take it meanwhile.
  int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  // Port 0 in sa makes the kernel choose a free port, and getsockname then reads back which one.
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(getsockname(holder, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  write_config(ntohs(sa.sin_port));
  auto r = hook(descriptor("Stop"), {.input = kEvent});
  // The holder stays open for the whole run so the port keeps refusing.
  close(holder);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(receipt_status(), "1");
}

TEST_F(HookFixture, ListenerOfAnotherAccountGetsNothing) {
  // Starting the listener under another uid requires root, so other accounts skip.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the listener as another account";
  // This uid is handed to the listener through --uid.
  const uid_t stranger = 65534;
  // The listener under that uid must reach its record folder and script inside the temp folder.
  fs::permissions(tmp.path, fs::perms::all);
  for (int family : {4, 6}) {
    SCOPED_TRACE(family);
    Listener sensor(tmp.path, family, stranger);
    sensor.set_replies(json::array({{{"body", R"({"output":{"a":1}})"}}}));
    // Writing after removal creates a new file, owned by the account running the test.
    fs::remove(config);  // a fresh file, owned by root
    write_config(sensor.port, family == 6 ? "::1" : "127.0.0.1", "telemetry:\n  local_token: secret\n");

    // The configuration belongs to root, the listener to another account: nothing is sent.
    auto r = hook(descriptor("Stop"), {.input = kEvent});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(sensor.requests().size(), 0u);
    EXPECT_EQ(receipt_status(), "1");

    // The owner of the configuration is trusted with the listener.
    ASSERT_EQ(chown(config.c_str(), stranger, stranger), 0);
    r = hook(descriptor("Stop"), {.input = kEvent});
    EXPECT_EQ(r.out, R"({"a":1})");
    EXPECT_EQ(sensor.requests().size(), 1u);
    EXPECT_EQ(receipt_status(), "0");
  }
}

// ---- managed command ----

struct HookManagedFixture : HookFixture {
  // The fake command writes what it received here (argv, env, stdin, fds), and output holds what
  // it prints.
  fs::path record = tmp.path / "record";
  fs::path output = tmp.path / "output";
  void SetUp() override {
    HookFixture::SetUp();
    fs::create_directories(record);
  }
  // The managed-bridge variable and the fake command's variables, plus extra, are added after
  // base_env(). PATH stays first, which ProgramSearchSkipsTheCurrentFolder relies on.
  std::vector<std::string> env(std::vector<std::string> extra = {}) const {
    auto e = base_env();
    e.push_back("KESTRUNE_MANAGED_BRIDGE=yes");
    e.push_back("HOOK_COMMAND_RECORD=" + record.string());
    e.push_back("HOOK_COMMAND_OUTPUT=" + output.string());
    e.insert(e.end(), extra.begin(), extra.end());
    return e;
  }
  // A PreToolUse descriptor whose args name the command line to run, with sensor_config removed.
  json managed(std::vector<std::string> args, int seconds = 30) const {
    auto d = descriptor("PreToolUse", seconds);
    d["args"] = args;
    d.erase("sensor_config");  // the managed branch does not need it
    return d;
  }
  // The record is a list of NUL-terminated items. A missing file gives an empty list.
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

TEST_F(HookManagedFixture, ChildrenHoldOnlyTheStandardHandles) {
  auto sorted = [](std::vector<std::string> items) {
    std::sort(items.begin(), items.end());
    return items;
  };
  const std::vector<std::string> standard = {"0", "1", "2"};
  int pipe_fds[2];
  ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);

  // The agent passes the hook a descriptor of its own (6): the managed command never
  // sees it.
  write_file(output, "{}");
  // The pipe's write end is handed to the hook as descriptor 6. The command's recorded descriptors
  // must still be exactly 0, 1 and 2.
  auto r = hook(managed({kCommand}), {.env = env(), .input = kEvent, .extra_fd = pipe_fds[1], .extra_fd_as = 6});
  EXPECT_EQ(r.out, "{}");
  EXPECT_EQ(sorted(recorded("fds")), standard);
  EXPECT_EQ(receipt_status(), "0");

  // Nor does a detached process (as the report process is started), whatever the
  // starting process holds open.
  for (const char* name : {"fds", "stdin"}) fs::remove(record / name);
  // F_DUPFD gives the lowest free number from 10 up, and the copy has no close-on-exec flag, so
  // only start_detached can keep it from the child.
  const int leaked = fcntl(pipe_fds[1], F_DUPFD, 10);  // without close-on-exec
  ASSERT_GE(leaked, 10);
  ::setenv("HOOK_COMMAND_RECORD", record.c_str(), 1);
  const auto started = kestrune::hook::platform::start_detached(kCommand, {kCommand}, tmp.path.string());
  ::unsetenv("HOOK_COMMAND_RECORD");
  close(leaked);
  ASSERT_TRUE(started) << started.error();
  // The stdin record marks that the detached command has run, so its fds record can then be read.
  ASSERT_TRUE(kestrune::testing::wait_for_file(record / "stdin", [&] { return fs::exists(record / "stdin"); }));
  EXPECT_EQ(sorted(recorded("fds")), standard);
  close(pipe_fds[0]);
  close(pipe_fds[1]);
}

TEST_F(HookManagedFixture, CommandGetsArgumentsEnvironmentAndInput) {
  const std::string printed = "{\"z\": 1, \"a\": \"caf\xC3\xA9\"}\n";
  write_file(output, printed);
  // A space, an empty string, a quote and a backslash must all reach the command unchanged as argv
  // items.
  std::vector<std::string> args = {kCommand, "a b", "", "q\"uote", "back\\slash"};
  auto r = hook(managed(args, 7), {.env = env({"EXTRA=kept"}), .input = kEvent});
  EXPECT_EQ(r.out, printed);  // byte for byte: spacing, order, non-ASCII, line feed
  EXPECT_EQ(r.err, "");        // the command's standard error goes nowhere
  EXPECT_EQ(recorded("argv"), args);
  EXPECT_EQ(read_file(record / "stdin"), kEvent);

  std::map<std::string, std::string> vars;
  // Each item is split at its first '='; a value may itself contain '='.
  for (const auto& kv : recorded("env")) vars[kv.substr(0, kv.find('='))] = kv.substr(kv.find('=') + 1);
  EXPECT_EQ(vars["KESTRUNE_HOOK_WRAPPED"], "1");
  EXPECT_EQ(vars["KESTRUNE_HOOK_TIMEOUT_OWNER"], "agent");
  EXPECT_EQ(vars["PYTHONIOENCODING"], "utf-8");
  EXPECT_EQ(vars["KESTRUNE_MANAGED_BRIDGE"], "yes");
  EXPECT_EQ(vars["EXTRA"], "kept");
  // A 7 s descriptor gives a 7 × 10^9 ns gap between deadline and start.
  EXPECT_EQ(std::stoull(vars["KESTRUNE_HOOK_DEADLINE_NS"]) - std::stoull(vars["KESTRUNE_HOOK_STARTED_NS"]), 7'000'000'000ull);
  auto now_ns = static_cast<unsigned long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch()).count());
  EXPECT_LE(std::stoull(vars["KESTRUNE_HOOK_STARTED_NS"]), now_ns);
  // The start time is bounded to the last 60 s before the check.
  EXPECT_GT(std::stoull(vars["KESTRUNE_HOOK_STARTED_NS"]), now_ns - 60'000'000'000ull);

  auto parts = receipt();
  ASSERT_EQ(parts.size(), 6u);
  EXPECT_EQ(parts[3], "0");
  // The receipt's ID is the one the command was given in its environment.
  EXPECT_EQ(parts[4], vars["KESTRUNE_HOOK_EXECUTION_ID"]);
}

TEST_F(HookManagedFixture, OutputAndExitDecideAnswerAndStatus) {
  struct Case {
    std::string name;
    std::string printed;
    std::vector<std::string> extra_env;
    int seconds;
    std::string out;
    std::string status;
  } cases[] = {
      {"empty object passes", "{}", {}, 30, "{}", "0"},
      {"nothing printed", "", {}, 30, "", "0"},
      {"only white space", " \n", {}, 30, "", "1"},
      {"an array", "[1]", {}, 30, "", "1"},
      {"not JSON", "{\"a\":", {}, 30, "", "1"},
      {"valid object, exit 2", "{\"a\":1}", {"HOOK_COMMAND_EXIT=2"}, 30, "", "1"},
      {"more than 4 MiB", "", {"HOOK_COMMAND_FLOOD=4194305", "HOOK_COMMAND_SLEEP_MS=60000"}, 30, "", "1"},
      {"finishes after the deadline", "{\"a\":1}", {"HOOK_COMMAND_SLEEP_MS=1500"}, 1, "", "124"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(output, c.printed);
    auto started = std::chrono::steady_clock::now();
    auto r = hook(managed({kCommand}, c.seconds), {.env = env(c.extra_env), .input = kEvent});
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(receipt_status(), c.status);
    // An oversized command is ended by the hook rather than waited for.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  }
}

TEST_F(HookManagedFixture, AnswerWithoutUsableStandardOutput) {
  write_file(output, "{\"a\":1}");
  // No standard output at all counts as written; a pipe nobody reads, or a handle that
  // cannot be written, is a failed write.
  std::pair<std::string, std::string> cases[] = {{"closed", "0"}, {"broken", "1"}, {"read-only", "1"}};
  for (const auto& [mode, status] : cases) {
    SCOPED_TRACE(mode);
    auto r = hook(managed({kCommand}), {.env = env(), .input = kEvent, .output = mode});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(receipt_status(), status);
  }
}

TEST_F(HookManagedFixture, ProgramSearchSkipsTheCurrentFolder) {
  write_file(output, "{\"found\":true}");
  fs::path bin = tmp.path / "bin";
  fs::create_directories(bin);
  fs::copy_file(kCommand, bin / "path-tool");
  fs::copy_file(kCommand, tmp.path / "cwd-tool");

  auto e = env();
  // e[0] is PATH from base_env(). ".", the empty entry and "relative" point into the folder the
  // hook runs in, and only the absolute bin folder is searched.
  e[0] = "PATH=.::relative:" + bin.string() + ":/usr/bin";
  auto r = hook(managed({"path-tool", "x"}), {.env = e, .input = kEvent, .cwd = tmp.path.string()});
  EXPECT_EQ(r.out, "{\"found\":true}");
  EXPECT_EQ(recorded("argv"), (std::vector<std::string>{"path-tool", "x"}));
  EXPECT_EQ(receipt_status(), "0");

  fs::remove(record / "argv");
  // cwd-tool sits only in the current folder, so it is not found: no argv is recorded, and the
  // status is 1.
  r = hook(managed({"cwd-tool"}), {.env = e, .input = kEvent, .cwd = tmp.path.string()});
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(fs::exists(record / "argv"));
  EXPECT_EQ(receipt_status(), "1");

  // Named as a path, the same program runs.
  r = hook(managed({"./cwd-tool"}), {.env = e, .input = kEvent, .cwd = tmp.path.string()});
  EXPECT_EQ(r.out, "{\"found\":true}");
  EXPECT_EQ(receipt_status(), "0");
}

TEST_F(HookManagedFixture, BadCommandsFailTheRunWithAReceipt) {
  // An empty list, a non-string item, a mixed list, a name not found on PATH, and an absolute path
  // that does not exist.
  for (const auto& args : {json::array(), json::array({1}), json::array({kCommand, 2}), json::array({"no-such-program"}),
                           json::array({(tmp.path / "missing").string()})}) {
    SCOPED_TRACE(args.dump());
    auto d = managed({});
    d["args"] = args;
    auto r = hook(d, {.env = env(), .input = kEvent});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(receipt_status(), "1");
  }
}

// ---- receipts ----

TEST_F(HookFixture, RunsThatFailBeforeTheRunLeaveNoReceipt) {
  struct Case {
    std::string name;
    json descriptor;
  } cases[] = {
      {"unknown agent", {{"seconds", 5}, {"agent", "hermes"}, {"event", "Stop"}, {"directory", receipts.string()}}},
      {"event with underscore", {{"seconds", 5}, {"agent", "claude"}, {"event", "Pre_Tool"}, {"directory", receipts.string()}}},
      {"zero seconds", {{"seconds", 0}, {"agent", "claude"}, {"event", "Stop"}, {"directory", receipts.string()}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = hook(c.descriptor, {.input = kEvent});
    EXPECT_EQ(r.out, "");
    wait_for_reports();
    EXPECT_FALSE(fs::exists(receipts));
  }
  // Without a directory a run that reached the sensor step still leaves nothing.
  auto d = descriptor("Stop");
  d.erase("directory");
  hook(d, {.input = kEvent});
  wait_for_reports();
  EXPECT_FALSE(fs::exists(receipts));
}

TEST(HookReport, CreatesEmptyReceiptsWithinTheFolderLimit) {
  TempDir tmp;
  // --report takes a hex-encoded JSON object naming the folder and the receipt; it prints nothing
  // and exits 0 in every case.
  auto report = [](const fs::path& dir, const std::string& name) {
    json j = {{"directory", dir.string()}, {"name", name}};
    return run(kHook, {"--report", hex(j.dump())}, {.env = {"PATH=/usr/bin:/bin"}});
  };
  // The receipt name shape: agent, event, seconds, status, 32-hex execution ID and owner,
  // separated by dots.
  const std::string name = "codex.Stop.1800000000.0.0123456789abcdef0123456789abcdef.agent";
  struct Case {
    std::string label;
    int files, folders;
    std::string name;
    bool created;
  } cases[] = {
      {"empty folder", 0, 0, name, true},
      {"4095 entries", 4000, 95, name, true},
      {"4096 entries", 4000, 96, name, false},
      {"hyphen in the name", 0, 0, "codex.Pre-Tool.1.0.x.agent", false},
      {"underscore in the name", 0, 0, "codex.Pre_Tool.1.0.x.agent", false},
      {"separator in the name", 0, 0, "a/b", false},
      {"dot-dot", 0, 0, "..", false},
      {"name over 200 bytes", 0, 0, std::string(201, 'a'), false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh nested folder per case, so entry counts never mix.
    fs::path dir = tmp.path / ("case" + std::to_string(++n)) / "nested" / "receipts";
    fs::create_directories(dir);
    for (int i = 0; i < c.files; ++i) write_file(dir / ("f" + std::to_string(i)), "");
    for (int i = 0; i < c.folders; ++i) fs::create_directory(dir / ("d" + std::to_string(i)));
    auto r = report(dir, c.name);
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_EQ(r.code, 0);
    // Names with "/" or "..", and the empty name, are not looked up, since they would point
    // outside dir.
    bool exists = !c.name.empty() && c.name != ".." && c.name.find('/') == std::string::npos && fs::is_regular_file(dir / c.name);
    EXPECT_EQ(exists, c.created);
    if (exists) {
      EXPECT_EQ(fs::file_size(dir / c.name), 0u);
    }
    // Nothing else may appear: 4000 + 95 + 1 = 4096 after a creation, and 4000 + 96 = 4096 when
    // refused.
    EXPECT_EQ(list(dir).size(), static_cast<size_t>(c.files + c.folders + (c.created ? 1 : 0)));
  }

  // Missing folders are made, parents included; an existing receipt is left alone.
  fs::path fresh = tmp.path / "a" / "b" / "c";
  // a, b and c do not exist yet: the report makes them all.
  report(fresh, name);
  EXPECT_TRUE(fs::is_regular_file(fresh / name));
  write_file(fresh / name, "kept");
  // A second report for the same name keeps the existing file and its bytes.
  report(fresh, name);
  EXPECT_EQ(read_file(fresh / name), "kept");

  // Malformed report arguments create nothing.
  for (const std::string& arg : {std::string("zz"), hex("[]"), hex(R"({"directory":1,"name":"a"})"), hex("{")}) {
    auto r = run(kHook, {"--report", arg}, {.env = {}, .cwd = tmp.path.string()});
    EXPECT_EQ(r.out + r.err, "");
  }
}

TEST_F(HookManagedFixture, ReceiptForEveryStatus) {
  // 0, 1 and 124 from one descriptor folder, each with its own execution ID.
  write_file(output, "{}");
  // Exit 0, exit 1, and a 1200 ms sleep against a 1 s deadline should give statuses 0, 1 and 124.
  hook(managed({kCommand}), {.env = env(), .input = kEvent});
  hook(managed({kCommand}), {.env = env({"HOOK_COMMAND_EXIT=1"}), .input = kEvent});
  hook(managed({kCommand}, 1), {.env = env({"HOOK_COMMAND_SLEEP_MS=1200"}), .input = kEvent});
  wait_for_reports();
  auto names = list(receipts);
  ASSERT_EQ(names.size(), 3u);
  std::set<std::string> statuses, ids;
  for (const auto& name : names) {
    std::smatch m;
    // Ten digits of seconds, one of the three statuses, and a 32-hex ID.
    ASSERT_TRUE(std::regex_match(name, m, std::regex(R"(claude\.PreToolUse\.(\d{10})\.(0|1|124)\.([0-9a-f]{32})\.agent)"))) << name;
    statuses.insert(m[2]);
    ids.insert(m[3]);
  }
  EXPECT_EQ(statuses, (std::set<std::string>{"0", "1", "124"}));
  // Three different IDs: every run gets its own execution ID.
  EXPECT_EQ(ids.size(), 3u);
}

// Which listening sockets can take a connection to the sensor's endpoint: an IPv6 socket
// bound to the wildcard takes IPv4 connections only when it is not IPv6-only.
TEST(HookListenerOwners, IPv6OnlyWildcardSocketsTakeNoIPv4Connections) {
  struct Case {
    bool v6_only;
    bool owns_ipv4;
  };
  for (const Case c : {Case{true, false}, Case{false, true}}) {
    SCOPED_TRACE(c.v6_only ? "IPv6-only" : "dual-stack");
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // GTEST_SKIP returns from the whole test, so neither case runs without IPv6.
    if (fd < 0) GTEST_SKIP() << "no IPv6 here";
    const int v6_only = c.v6_only ? 1 : 0;
    // IPV6_V6ONLY must be set before bind to decide whether the wildcard socket also takes IPv4.
    ASSERT_EQ(::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6_only, sizeof v6_only), 0);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    // The wildcard address with port 0: the kernel chooses the port, and getsockname reads it
    // back.
    address.sin6_addr = in6addr_any;
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::uint16_t port = ntohs(address.sin6_port);

    kestrune::hook::platform::Endpoint ipv4{false, {127, 0, 0, 1}, port};
    kestrune::hook::platform::Endpoint ipv6{true, {}, port};
    ipv6.address[15] = 1;
    // True when listener_owners gave a list and it holds this process's effective uid.
    const auto contains_us = [](const auto& owners) {
      return owners && std::find(owners->begin(), owners->end(), ::geteuid()) != owners->end();
    };
    // The IPv4 endpoint finds this socket's owner only in dual-stack mode, while ::1 finds it in
    // both modes.
    EXPECT_EQ(contains_us(kestrune::hook::platform::listener_owners(ipv4)), c.owns_ipv4);
    EXPECT_TRUE(contains_us(kestrune::hook::platform::listener_owners(ipv6)));
    ::close(fd);
  }
}

}  // namespace
