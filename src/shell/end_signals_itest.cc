// The shell's run and the requests from the system to end (SIGTERM, SIGINT, SIGHUP):
// the first one ends the program in order with 128 + its number, whenever it came and
// whatever follows it during the exit steps.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <glib.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "os/end_signals.h"
#include "os/process.h"
#include "shell/app.h"
#include "shell/single_instance.h"

namespace kestrune::shell {
namespace {

namespace fs = std::filesystem;

// Runs this test program's child case `name` with `variable` set to `value`: its exit
// code and what it printed, or nullopt when it could not start.
struct ChildRun {
  std::uint32_t code = 0;
  std::string output;
};
std::optional<ChildRun> run_child(const std::string& name, const std::string& variable, const std::string& value) {
  os::SpawnOptions options;
  options.program = fs::read_symlink("/proc/self/exe").string();
  options.args = {"--gtest_filter=EndSignalsChild." + name};
  options.set_env = {{variable, value}};
  auto child = os::spawn(options);
  if (!child) {
    ADD_FAILURE() << child.error();
    return std::nullopt;
  }
  ChildRun run;
  char buffer[4096];
  for (ssize_t n; (n = ::read(child->stdout_pipe.get(), buffer, sizeof buffer)) > 0;) {
    run.output.append(buffer, static_cast<std::size_t>(n));
  }
  run.code = os::wait_exit(*child).value();
  return run;
}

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
    const auto child = run_child("RunsTheShell", "KESTRUNE_TEST_END_SIGNALS", c.when);
    ASSERT_TRUE(child);
    const std::string& output = child->output;
    const int code = 128 + c.signal;
    EXPECT_EQ(child->code, static_cast<std::uint32_t>(code)) << c.when << ":\n" << output;
    EXPECT_NE(output.find("exit steps done\nended with " + std::to_string(code) + "\n"), std::string::npos)
        << c.when << ":\n" << output;
    EXPECT_EQ(output.find("set up\n") != std::string::npos, c.set_up) << c.when << ":\n" << output;
  }
}

// Run as a child of the test below: once the run is ready, a byte that no signal wrote
// reaches the notifier (as from another process holding the pipe), and only after the
// watch has been woken by it does the signal in KESTRUNE_TEST_STRAY_WAKE come.
TEST(EndSignalsChild, TakesAStrayWake) {
  const char* which = std::getenv("KESTRUNE_TEST_STRAY_WAKE");
  if (which == nullptr) GTEST_SKIP() << "runs only as a child of the test below";
  static int signal = std::atoi(which);
  Builder builder;
  builder.setup([](App&) -> Status {
    const std::string pipe = "/proc/self/fd/" + std::to_string(os::end_signal_notifier());
    const int stray = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (stray < 0 || ::write(stray, "x", 1) != 1) return fail("cannot write into the notifier");
    ::close(stray);
    // Below the watch's priority: it runs once the woken watch has had its turn.
    g_idle_add_full(
        G_PRIORITY_LOW, [](gpointer) -> gboolean {
          ::raise(signal);
          return G_SOURCE_REMOVE;
        },
        nullptr, nullptr);
    return {};
  });
  auto built = builder.build(ShellConfig{});
  ASSERT_TRUE(std::holds_alternative<App>(built));
  App app = std::get<App>(built);
  std::_Exit(run(app, nullptr));
}

// A wake of the watch without a signal behind it changes nothing: each end signal that
// comes later still ends the run in order.
TEST(EndSignals, AStrayWakeLeavesTheSignalsCaught) {
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    os::SpawnOptions options;
    options.program = fs::read_symlink("/proc/self/exe").string();
    options.args = {"--gtest_filter=EndSignalsChild.TakesAStrayWake"};
    options.set_env = {{"KESTRUNE_TEST_STRAY_WAKE", std::to_string(signal)}};
    options.stdout_mode = os::Stdio::Null;
    auto child = os::spawn(options);
    ASSERT_TRUE(child) << child.error();
    // Bounds only a run that never ends (the fault): an orderly one ends at once.
    os::wait_for_exit(*child, std::chrono::seconds(60));
    const auto ended = os::poll_exit(*child);
    if (!ended || !*ended) os::kill_tree(*child);
    EXPECT_EQ(os::wait_exit(*child).value(), static_cast<std::uint32_t>(128 + signal))
        << ::strsignal(signal) << " after a stray wake";
  }
}

// Run as a child of the test below: with the end signals caught, forks made the way
// libraries make them (GLib's spawn, a plain fork) give children that take an end signal
// between the fork and their exec by its default action. The child prints what each
// one ended with and what the program's own watch saw.
TEST(EndSignalsChild, Forks) {
  if (std::getenv("KESTRUNE_TEST_FORKS") == nullptr) GTEST_SKIP() << "runs only as a child of the test below";
  os::catch_end_signals();
  const char* true_argv[] = {"/bin/true", nullptr};
  int spawned = 0;
  GError* error = nullptr;
  const gboolean ran = g_spawn_sync(
      nullptr, const_cast<char**>(true_argv), nullptr, G_SPAWN_DEFAULT,
      [](gpointer) { ::raise(SIGTERM); }, nullptr, nullptr, nullptr, &spawned, &error);
  if (!ran) {
    std::printf("g_spawn failed: %s\n", error->message);
    std::_Exit(1);
  }
  const pid_t forked = ::fork();
  if (forked == 0) {
    ::raise(SIGTERM);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(forked, &status, 0);
  int queued = -1;
  ::ioctl(os::end_signal_notifier(), FIONREAD, &queued);
  std::printf("g_spawn %s; fork %s; caught %d; queued %d\n",
              WIFSIGNALED(spawned) ? ::strsignal(WTERMSIG(spawned)) : "exited",
              WIFSIGNALED(status) ? ::strsignal(WTERMSIG(status)) : "exited", os::first_end_signal(), queued);
  std::fflush(stdout);
  std::_Exit(0);
}

// No child runs the program's handler: a signal it takes before its exec is its own.
TEST(EndSignals, ForkedChildrenTakeEndSignalsByTheirDefaultAction) {
  const auto child = run_child("Forks", "KESTRUNE_TEST_FORKS", "1");
  ASSERT_TRUE(child);
  const std::string& output = child->output;
  EXPECT_EQ(child->code, 0u) << output;
  const std::string terminated = ::strsignal(SIGTERM);
  EXPECT_NE(output.find("g_spawn " + terminated + "; fork " + terminated + "; caught 0; queued 0\n"),
            std::string::npos)
      << output;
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
