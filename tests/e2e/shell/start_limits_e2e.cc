// The windowed program under a limit of address space or data, started by its own name
// or through the dynamic loader, under a file-size limit and under a limit of processes.
// Its web engine takes over 4 GiB of addresses as it starts and aborts the process
// where it cannot: under a limit that leaves no room for that, the start fails with the
// program's own code and says which limit it needs; under one that leaves room, it
// starts (its script compiler off where that makes the room) and shows its page, under
// its own name.
#include <gtest/gtest.h>

#include <set>

#include "desktop_e2e_support.h"

namespace {

using namespace desktop_e2e;

constexpr long long kGiB = 1024LL * 1024 * 1024;
const std::string kLoader = "/lib64/ld-linux-x86-64.so.2";

class WindowedUnderLimits : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(session_.start(home_)) << read_file(home_.dir / "session" / "session.log");
    env_ = home_.env();
    env_.insert(env_.end(), session_.env.begin(), session_.env.end());
    env_.push_back("KESTRUNE_TEST_PROBE=" + probe_.string());
  }
  void TearDown() override { stop(); }

  // Starts the program under `limit` ("as" or "data", as prlimit names them).
  void start(const std::string& limit, long long bytes, bool through_loader) {
    stop();
    std::vector<std::string> argv = {"prlimit", "--" + limit + "=" + std::to_string(bytes), "--"};
    if (through_loader) argv.push_back(kLoader);
    argv.push_back(kProgram);
    pid_ = spawn(argv, env_, out_.string(), {}, true);
    ASSERT_GT(pid_, 0);
  }
  void stop() {
    if (pid_ > 0) {
      kill(-pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }
  int ended(std::chrono::seconds limit = 120s) {
    const int code = wait_exit(pid_, limit);
    if (code >= 0) pid_ = -1;
    return code;
  }
  std::string name() {
    std::string comm = read_file("/proc/" + std::to_string(pid_) + "/comm");
    while (!comm.empty() && comm.back() == '\n') comm.pop_back();
    return comm;
  }

  Home home_{"kestrune-start-limits"};
  Session session_;
  fs::path probe_ = home_.dir / "probe.sock";
  fs::path out_ = home_.dir / "desktop.log";
  std::vector<std::string> env_;
  pid_t pid_ = -1;
};

// No setting of the engine makes room for its 4 GiB under these: the start fails (101)
// and names the limit, by its own name or through the loader alike.
TEST_F(WindowedUnderLimits, ALimitWithoutRoomForTheWebEngineFailsTheStartAndNamesTheLimitItNeeds) {
  if (!fs::exists(kLoader)) GTEST_SKIP() << "no loader at " << kLoader;
  struct Case {
    const char* limit;
    long long bytes;
    bool through_loader;
    const char* says;
  };
  const Case cases[] = {
      {"as", 1 * kGiB, false, "The web view needs an address-space limit of at least "},
      {"as", 2 * kGiB, true, "The web view needs an address-space limit of at least "},
      {"as", 4 * kGiB, false, "The web view needs an address-space limit of at least "},
      {"as", 4 * kGiB, true, "The web view needs an address-space limit of at least "},
      {"data", 2 * kGiB, false, "The web view needs a data limit of at least "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.limit) + "=" + std::to_string(c.bytes / kGiB) + " GiB" +
                 (c.through_loader ? ", through the loader" : ""));
    start(c.limit, c.bytes, c.through_loader);
    EXPECT_EQ(ended(), 101) << read_file(out_);
    const std::string said = read_file(out_);
    EXPECT_NE(said.find("failed to set up the application"), std::string::npos) << said;
    EXPECT_NE(said.find(c.says), std::string::npos) << said;
    EXPECT_NE(said.find("this process has " + std::to_string(c.bytes / kGiB) + " GiB."), std::string::npos) << said;
  }
}

// 5 GiB leaves room for the engine without its script compiler: the program starts,
// shows its page and goes by its own name, by that name or through the loader.
TEST_F(WindowedUnderLimits, ALimitWithRoomForTheWebEngineStartsTheProgramUnderItsOwnName) {
  if (!fs::exists(kLoader)) GTEST_SKIP() << "no loader at " << kLoader;
  for (bool through_loader : {false, true}) {
    SCOPED_TRACE(through_loader ? "through the loader" : "by its own name");
    start("as", 5 * kGiB, through_loader);
    int early = -1;
    ASSERT_TRUE(wait_until([&] { return page_loaded(probe_) || (early = wait_exit(pid_, 0s)) >= 0; }))
        << read_file(out_);
    if (early >= 0) pid_ = -1;
    ASSERT_LT(early, 0) << "ended with " << early << ": " << read_file(out_);
    // The system's name of a process is the first 15 bytes of its program's name.
    EXPECT_EQ(name(), fs::path(kProgram).filename().string().substr(0, 15));
    const std::string arguments = read_file("/proc/" + std::to_string(pid_) + "/cmdline");
    EXPECT_EQ(arguments, kProgram + std::string(1, '\0')) << "the program's own first argument";
    ASSERT_EQ(kill(pid_, SIGTERM), 0);
    EXPECT_EQ(ended(), 128 + SIGTERM) << read_file(out_);
  }
}

// Under a file-size limit the web engine cannot make the shared-memory files that carry
// the view's pixels (its processes then end, or wait for ever, and the window stays
// blank): a limit below what the view needs fails the start and names it; one that
// leaves room shows the page.
TEST_F(WindowedUnderLimits, AFileSizeLimitBelowWhatTheWebViewNeedsFailsTheStartAndNamesIt) {
  struct Case {
    long long bytes;
    const char* has;
  };
  const Case too_small[] = {{4096, "4 KiB"}, {16 * 1024, "16 KiB"}, {512 * 1024, "512 KiB"}, {8 << 20, "8 MiB"}};
  for (const Case& c : too_small) {
    SCOPED_TRACE("fsize=" + std::to_string(c.bytes));
    start("fsize", c.bytes, false);
    EXPECT_EQ(ended(), 101) << read_file(out_);
    const std::string said = read_file(out_);
    EXPECT_NE(said.find("failed to set up the application"), std::string::npos) << said;
    EXPECT_NE(said.find("The web view needs a file-size limit of at least 16 MiB to start; this process has " +
                        std::string(c.has) + "."),
              std::string::npos)
        << said;
  }
  SCOPED_TRACE("fsize=16 MiB");
  start("fsize", 16 << 20, false);
  int early = -1;
  ASSERT_TRUE(wait_until([&] { return page_loaded(probe_) || (early = wait_exit(pid_, 0s)) >= 0; })) << read_file(out_);
  if (early >= 0) pid_ = -1;
  ASSERT_LT(early, 0) << "ended with " << early << ": " << read_file(out_);
  ASSERT_EQ(kill(pid_, SIGTERM), 0);
  EXPECT_EQ(ended(), 128 + SIGTERM) << read_file(out_);
}

// Whether the main window shows its page now, asked of the test probe with a time
// limit (a web process that waits for ever never answers): a page never loaded is no
// answer to wait for.
bool shown_now(const fs::path& socket_path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const timeval limit{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_path.c_str(), sizeof(addr.sun_path) - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(fd);
    return false;
  }
  const std::string line =
      Json{{"op", "eval"}, {"window", "main"}, {"script", "return document.readyState === 'complete' && !!window.__KESTRUNE__"}}
          .dump() +
      "\n";
  send(fd, line.data(), line.size(), MSG_NOSIGNAL);
  std::string answer;
  char buf[4096];
  for (ssize_t n; (n = recv(fd, buf, sizeof(buf), 0)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
  close(fd);
  const Json parsed = Json::parse(answer, nullptr, false);
  return !parsed.is_discarded() && parsed.value("value", Json()) == true;
}

// The tasks (processes and their threads) of the account `uid` now.
std::set<pid_t> tasks_of(uid_t uid) {
  std::set<pid_t> tasks;
  for (const auto& process : fs::directory_iterator("/proc")) {
    const std::string name = process.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code error;
    for (const auto& task : fs::directory_iterator(process.path() / "task", error)) {
      struct stat st {};
      if (stat(task.path().c_str(), &st) == 0 && st.st_uid == uid)
        tasks.insert(std::atoi(task.path().filename().c_str()));
    }
  }
  return tasks;
}

// As an account of its own (in a container, the account's limit of processes counts
// every process and thread of the account): under a limit of processes from 4 to 40,
// each start either ends with the program's own code and a text naming the limit, or
// runs and shows its page; none ends by a signal. Where the limit leaves room for what
// the window needs, it runs.
TEST(WindowedUnderAProcessLimit, EndsNamingTheLimitOrRunsAndNeverByASignal) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the program as an account of its own";
  const uid_t account = 200000 + static_cast<uid_t>(getpid());
  Home home("kestrune-process-limit");
  for (const auto& entry : fs::recursive_directory_iterator(home.dir)) ASSERT_EQ(lchown(entry.path().c_str(), account, account), 0);
  ASSERT_EQ(chown(home.dir.c_str(), account, account), 0);
  Session session;
  ASSERT_TRUE(session.start(home, as_account(account))) << read_file(home.dir / "session" / "session.log");
  std::vector<std::string> env = home.env();
  env.insert(env.end(), session.env.begin(), session.env.end());
  const fs::path probe_socket = home.dir / "probe.sock";
  env.push_back("KESTRUNE_TEST_PROBE=" + probe_socket.string());
  const fs::path out = home.dir / "desktop.log";
  // The session's own tasks (its X server, bus and window manager run as the account).
  std::set<pid_t> session_tasks;
  ASSERT_TRUE(wait_until([&] {
    const std::set<pid_t> now = tasks_of(account);
    const bool steady = now == session_tasks;
    session_tasks = now;
    return steady;
  }));

  struct Outcome {
    int code = -1;
    bool shown = false;
    std::string said;
  };
  // One start under `limit`: how it ended, or that it showed its page (it is then ended
  // by TERM, which must end it with TERM's code).
  const auto run = [&](long limit) {
    // Each run starts once no task of an earlier run is counted any more: an ended
    // process counts until it is reaped.
    EXPECT_TRUE(wait_until([&] { return tasks_of(account) == session_tasks; }, 60s)) << "tasks left by an earlier run";
    std::error_code ignored;
    fs::remove(probe_socket, ignored);
    std::vector<std::string> argv = as_account(account);
    for (const std::string& arg : std::vector<std::string>{"prlimit", "--nproc=" + std::to_string(limit), "--", kProgram})
      argv.push_back(arg);
    const pid_t pid = spawn(argv, env, out.string(), {}, true);
    Outcome outcome;
    if (pid <= 0) return outcome;
    // Until it ends, shows its page, or gives its page up (its web process ended after
    // each reload).
    EXPECT_TRUE(wait_until([&] {
      return (outcome.code = wait_exit(pid, 0s)) >= 0 || (fs::exists(probe_socket) && shown_now(probe_socket)) ||
             read_file(out).find("the page is not loaded again") != std::string::npos;
    }));
    if (outcome.code < 0) {
      outcome.shown = shown_now(probe_socket);
      kill(pid, SIGTERM);
      outcome.code = finish(pid, 60s);
      EXPECT_EQ(outcome.code, 128 + SIGTERM) << "under nproc=" << limit;
    }
    kill(-pid, SIGKILL);
    outcome.said = read_file(out);
    return outcome;
  };

  int named = 0, shown = 0, other = 0;
  for (long limit = 4; limit <= 40; ++limit) {
    const Outcome outcome = run(limit);
    SCOPED_TRACE("nproc=" + std::to_string(limit) + ", ended with " + std::to_string(outcome.code) + ":\n" + outcome.said);
    if (outcome.shown) {
      ++shown;
      EXPECT_EQ(outcome.said.find("web process crashed"), std::string::npos);
    } else if (outcome.code == 101 && outcome.said.find("the limit of processes is " + std::to_string(limit)) != std::string::npos) {
      ++named;
    } else {
      ++other;
      ADD_FAILURE() << "neither a start that names the limit nor a page shown";
    }
  }
  std::printf("nproc 4-40: %d ended naming the limit, %d showed the page, %d otherwise\n", named, shown, other);
  // Room for the window's threads and processes besides the session's: the program runs.
  const long roomy = static_cast<long>(session_tasks.size()) + 64 + 16;
  const Outcome outcome = run(roomy);
  EXPECT_TRUE(outcome.shown) << "under nproc=" << roomy << ", ended with " << outcome.code << ":\n" << outcome.said;
  EXPECT_EQ(outcome.said.find("web process crashed"), std::string::npos) << outcome.said;
}

}  // namespace
