// kestrune-desktop with its standard output and error on a pipe that is full and that
// nobody reads (a starter that captured them and stopped reading). The program's own
// lines (its notices, the texts of a start that fails, its end) never hold its main
// thread or its end: it loads its page, reloads it after its web process was killed,
// ends on a request to end and ends when its display goes, each in time.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>

#include "desktop_e2e_support.h"

namespace {

using namespace desktop_e2e;

// A pipe filled to the last byte whose read end the test keeps and never reads.
struct FullPipe {
  int read_end = -1;
  int write_end = -1;
  FullPipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    read_end = fds[0];
    write_end = fds[1];
    // Filled without waiting, then handed over waiting as a starter's pipe is.
    const int flags = fcntl(write_end, F_GETFL);
    fcntl(write_end, F_SETFL, flags | O_NONBLOCK);
    const std::string block(4096, 'x');
    while (write(write_end, block.data(), block.size()) > 0) {
    }
    while (write(write_end, "x", 1) > 0) {
    }
    fcntl(write_end, F_SETFL, flags);
  }
  ~FullPipe() {
    if (read_end >= 0) close(read_end);
    if (write_end >= 0) close(write_end);
  }
  bool full() const {
    pollfd room{write_end, POLLOUT, 0};
    return write_end >= 0 && poll(&room, 1, 0) == 0;
  }
};

// Starts `argv` with exactly `env`, its standard output and error on `fd`, as the
// leader of a new session.
pid_t spawn_onto(const std::vector<std::string>& argv, const std::vector<std::string>& env, int fd) {
  std::vector<char*> args, envp;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fd, 1);
  posix_spawn_file_actions_adddup2(&actions, fd, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return rc == 0 ? pid : -1;
}

class OntoAFullPipe : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pipe_.full());
    ASSERT_TRUE(session_.start(home_)) << read_file(home_.dir / "session" / "session.log");
    env_ = home_.env();
    env_.insert(env_.end(), session_.env.begin(), session_.env.end());
    env_.push_back("KESTRUNE_TEST_PROBE=" + probe_.string());
  }
  void TearDown() override {
    if (pid_ > 0) {
      kill(-pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  // Starts the program and waits for its page; false when it never showed.
  bool start_and_show_the_page(std::vector<std::string> argv = {kProgram}) {
    pid_ = spawn_onto(argv, env_, pipe_.write_end);
    if (pid_ <= 0) return false;
    int early = -1;
    const bool shown = wait_until([&] { return page_loaded(probe_) || (early = wait_exit(pid_, 0s)) >= 0; });
    if (early >= 0) {
      ADD_FAILURE() << "ended with " << early << " before its page showed";
      pid_ = -1;
      return false;
    }
    return shown;
  }
  // The exit code once the program has ended within `limit`; -1 if it still runs.
  int ended(std::chrono::seconds limit) {
    const int code = wait_exit(pid_, limit);
    if (code >= 0) pid_ = -1;
    return code;
  }

  FullPipe pipe_;
  Home home_{"kestrune-full-pipe"};
  Session session_;
  fs::path probe_ = home_.dir / "probe.sock";
  std::vector<std::string> env_;
  pid_t pid_ = -1;
};

// Its web process killed, the program says so (a line the pipe cannot take) and loads
// its page again in a new one; a request to end then ends it with the code of TERM.
TEST_F(OntoAFullPipe, ReloadsItsPageAfterItsWebProcessWasKilledAndEndsOnTerm) {
  ASSERT_TRUE(start_and_show_the_page());
  const std::vector<pid_t> web = session_processes(pid_, "WebKitWebProces");
  ASSERT_EQ(web.size(), 1u);
  ASSERT_EQ(kill(web[0], SIGKILL), 0);
  ASSERT_TRUE(wait_until([&] {
    const auto now = session_processes(pid_, "WebKitWebProces");
    return !now.empty() && now[0] != web[0];
  }, 60s)) << "no new web process";
  EXPECT_TRUE(wait_until([&] { return page_loaded(probe_); })) << "the page did not load again";
  ASSERT_EQ(kill(pid_, SIGTERM), 0);
  EXPECT_EQ(ended(30s), 128 + SIGTERM) << "still running after TERM";
  EXPECT_TRUE(pipe_.full());
}

// Its display gone, the program says so and ends, in time.
TEST_F(OntoAFullPipe, EndsWhenItsDisplayGoes) {
  ASSERT_TRUE(start_and_show_the_page());
  const std::vector<pid_t> servers = session_processes(session_.leader, "Xvfb");
  ASSERT_EQ(servers.size(), 1u);
  ASSERT_EQ(kill(servers[0], SIGKILL), 0);
  EXPECT_EQ(ended(30s), 1) << "still running after its display went";
}

// A start that fails writes its text where it can and ends with its code, in time.
TEST_F(OntoAFullPipe, AStartThatFailsEndsWithItsCode) {
  pid_ = spawn_onto({"prlimit", "--nofile=64", "--", kProgram}, env_, pipe_.write_end);
  ASSERT_GT(pid_, 0);
  EXPECT_EQ(ended(30s), 101) << "still running after its start failed";
}

}  // namespace
