// The shell's run and the requests from the system to end (SIGTERM, SIGINT, SIGHUP):
// the first one ends the program in order with 128 + its number, whenever it came and
// whatever follows it during the exit steps.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "os/end_signals.h"
#include "os/process.h"
#include "shell/app.h"

namespace kestrune::shell {
namespace {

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
    options.program = std::filesystem::read_symlink("/proc/self/exe").string();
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

}  // namespace
}  // namespace kestrune::shell
