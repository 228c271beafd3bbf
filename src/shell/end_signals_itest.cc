// The shell's run and the requests from the system to end (SIGTERM, SIGINT, SIGHUP):
// the first one ends the program in order with 128 + its number, whenever it came and
// whatever follows it during the exit steps.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "os/end_signals.h"
#include "os/process.h"
#include "shell/app.h"
#include "shell/single_instance.h"

namespace kestrune::shell {
namespace {

namespace fs = std::filesystem;

// Run as a child of the test below. "before": HUP then TERM come after the signals are
// caught but before the run. "ready": TERM comes during the set-up hook. In both, the
// exit steps meet TERM, INT and HUP once more. The child prints what ran and ends with
// the run's code.
TEST(EndSignalsChild, RunsTheShell) {
  const char* which = std::getenv("KESTRUNE_TEST_END_SIGNALS");
  if (which == nullptr) GTEST_SKIP() << "runs only as a child of the test below";
  const std::string when = which;
  if (when == "before") {
    os::catch_end_signals();
    ::raise(SIGHUP);
    ::raise(SIGTERM);
  }
  Builder builder;
  builder.setup([when](App&) -> Status {
    std::printf("set up\n");
    if (when == "ready") ::raise(SIGTERM);
    return {};
  });
  auto built = builder.build(ShellConfig{});
  ASSERT_TRUE(std::holds_alternative<App>(built));
  App app = std::get<App>(built);
  const int code = run(app, [](App&, RunEvent event) {
    if (event != RunEvent::Exit) return;
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) ::raise(signal);
    std::printf("exit steps done\n");
  });
  std::printf("ended with %d\n", code);
  std::fflush(stdout);
  std::_Exit(code);
}

TEST(EndSignals, TheFirstEndsTheRunInOrder) {
  struct Case {
    const char* when;
    int signal;    // the first one
    bool set_up;   // whether Ready ran
  };
  const Case cases[] = {
      {"before", SIGHUP, false},
      {"ready", SIGTERM, true},
  };
  for (const Case& c : cases) {
    os::SpawnOptions options;
    options.program = fs::read_symlink("/proc/self/exe").string();
    options.args = {"--gtest_filter=EndSignalsChild.RunsTheShell"};
    options.set_env = {{"KESTRUNE_TEST_END_SIGNALS", c.when}};
    auto child = os::spawn(options);
    ASSERT_TRUE(child) << child.error();
    std::string output;
    char buffer[4096];
    for (ssize_t n; (n = ::read(child->stdout_pipe.get(), buffer, sizeof buffer)) > 0;) {
      output.append(buffer, static_cast<std::size_t>(n));
    }
    const int code = 128 + c.signal;
    EXPECT_EQ(os::wait_exit(*child).value(), static_cast<std::uint32_t>(code)) << c.when << ":\n" << output;
    EXPECT_NE(output.find("exit steps done\nended with " + std::to_string(code) + "\n"), std::string::npos)
        << c.when << ":\n" << output;
    EXPECT_EQ(output.find("set up\n") != std::string::npos, c.set_up) << c.when << ":\n" << output;
  }
}

// Run as a child of the test below: a later launch asked to end before it hands over.
TEST(EndSignalsChild, StartsAsALaterLaunch) {
  if (std::getenv("KESTRUNE_TEST_LATER_LAUNCH") == nullptr) GTEST_SKIP() << "runs only as a child of the test below";
  os::catch_end_signals();
  ::raise(SIGTERM);
  Builder builder;
  builder.plugin(single_instance_plugin("later", {"--later"}, [](App&, std::vector<std::string>, std::string) {}));
  auto built = builder.build(ShellConfig{});
  ASSERT_TRUE(std::holds_alternative<BuildExit>(built));
  std::_Exit(std::get<BuildExit>(built).code);
}

// A later launch asked to end leaves the running instance alone: it does not connect to
// it (nor wait for it to listen) and ends.
TEST(EndSignals, ALaterLaunchAskedToEndHandsNothingOver) {
  const fs::path run = fs::temp_directory_path() / ("kestrune-end-signals-" + std::to_string(::getpid()));
  fs::create_directories(run / "later");
  fs::permissions(run, fs::perms::owner_all);
  fs::permissions(run / "later", fs::perms::owner_all);
  // The running instance: it holds the lock and listens, but takes no one in.
  const int lock = ::open((run / "later" / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string socket_path = (run / "later" / "instance.sock").string();
  ASSERT_LT(socket_path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);

  os::SpawnOptions options;
  options.program = fs::read_symlink("/proc/self/exe").string();
  options.args = {"--gtest_filter=EndSignalsChild.StartsAsALaterLaunch"};
  options.set_env = {{"KESTRUNE_TEST_LATER_LAUNCH", "1"}, {"XDG_RUNTIME_DIR", run.string()}};
  options.stdout_mode = os::Stdio::Null;
  auto child = os::spawn(options);
  ASSERT_TRUE(child) << child.error();
  EXPECT_EQ(os::wait_exit(*child).value(), 0u);
  EXPECT_EQ(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC), -1) << "the later launch connected";
  EXPECT_EQ(errno, EAGAIN);
  ::close(listener);
  ::close(lock);
  fs::remove_all(run);
}

}  // namespace
}  // namespace kestrune::shell
