// The programs under limits of processes, descriptors and address space: each starts
// and ends with an exit code of its own, never by a signal nor with a code of the shell
// or of the loader. The desktop program's web engine used to end it with an illegal
// instruction while its library loaded, before the program ran at all; the program then
// starts itself again with other settings of the engine, and started through the
// dynamic loader it must start itself, not the loader with its own arguments.

#include <linux/close_range.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/testing.h"
#include "install/script/limits_test_support.h"

namespace kestrune::app {
namespace {

namespace fs = std::filesystem;
using install::testing::Limit;

class StartLimitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!install::testing::limited_runs_possible()) GTEST_SKIP() << "limited runs need root to switch to a test account";
    install::testing::give_to_limited_account(home_.path());
    // Descriptors the test was handed (by a test runner) would count against the
    // descriptor limits of the runs, before the program's own: they end with the test.
    ASSERT_EQ(::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC), 0);
  }

  // The program run as the test account under `limit` with a home of its own and no
  // display; how it ended, and what it said.
  int run(const Limit& limit, const std::string& program) {
    const std::string home = home_.path().string();
    const std::string command = "env -u DISPLAY -u WAYLAND_DISPLAY -u XDG_RUNTIME_DIR -u XDG_DATA_HOME -u XDG_CONFIG_HOME "
                                "HOME='" + home + "' " + program;
    return install::testing::ended_with(std::system((install::testing::limited_command(limit, command) +
                                                     " </dev/null >'" + home + "/out' 2>'" + home + "/err'")
                                                        .c_str()));
  }

  kestrune::testing::TempDir home_{"kestrune-start-limits"};
};

// The dynamic loader that runs the programs, as a user may start one by hand.
std::string loader() {
  const fs::path path = "/lib64/ld-linux-x86-64.so.2";
  return fs::exists(path) ? path.string() : std::string();
}

TEST_F(StartLimitsTest, EveryProgramEndsWithItsOwnExitCodeUnderAnyLimit) {
  const std::string desktop = "'" + std::string(KESTRUNE_BUILD_DIR) + "/kestrune-desktop'";
  // Each program with the exit codes that are its own: a code of the shell (126, 127:
  // the program never ran) or of a loader that took the program's arguments for its own
  // is none of them.
  struct Program {
    std::string command;
    std::set<int> codes;
  };
  std::vector<Program> programs = {
      {desktop + " --update-build-info", {0, 1}},
      {desktop + " --background-update", {0, 1, 101}},
      {desktop, {0, 1, 101}},
      {"'" + std::string(KESTRUNE_BUILD_DIR) + "/kestrune-hook'", {0}},
      {"'" + std::string(KESTRUNE_TOOLS_DIR) + "/update-storage' status", {0, 1}},
  };
  if (!loader().empty()) {
    programs.push_back({loader() + " " + desktop + " --update-build-info", {0, 1}});
    programs.push_back({loader() + " " + desktop, {0, 1, 101}});
  }
  const Limit limits[] = {{"nproc", 1},  {"nproc", 2},  {"nproc", 4},           {"nproc", 20},
                          {"nproc", 40}, {"nofile", 4}, {"nofile", 5},          {"nofile", 6},
                          {"nofile", 8}, {"as", 300000L * 1024}, {"as", 400000L * 1024}};
  int foreign = 0;
  for (const Program& program : programs) {
    for (const Limit& limit : limits) {
      const int code = run(limit, program.command);
      EXPECT_TRUE(program.codes.contains(code)) << program.command << " under " << install::testing::describe(limit)
                                                << " ended with " << code << ": "
                                                << kestrune::testing::read_file(home_.path() / "err");
      foreign += program.codes.contains(code) ? 0 : 1;
    }
  }
  EXPECT_EQ(foreign, 0);
  // The windowed start under a limit of processes that leaves no room for its window's
  // threads and processes ends naming the limit, before GTK and the web engine start.
  for (long processes : {4L, 20L, 40L}) {
    const Limit limit{"nproc", processes};
    EXPECT_EQ(run(limit, desktop), 101) << install::testing::describe(limit);
    EXPECT_NE(kestrune::testing::read_file(home_.path() / "err").find("the limit of processes is " + std::to_string(processes)),
              std::string::npos)
        << install::testing::describe(limit) << ": " << kestrune::testing::read_file(home_.path() / "err");
  }
  // Where the libraries fit, the desktop program does its work, started by the loader too.
  std::vector<std::string> build_info = {desktop + " --update-build-info"};
  if (!loader().empty()) build_info.push_back(loader() + " " + desktop + " --update-build-info");
  for (const std::string& command : build_info) {
    for (const Limit& limit : {Limit{"as", 400000L * 1024}, Limit{"nproc", 1}}) {
      EXPECT_EQ(run(limit, command), 0) << command << " under " << install::testing::describe(limit) << ": "
                                        << kestrune::testing::read_file(home_.path() / "err");
      EXPECT_NE(kestrune::testing::read_file(home_.path() / "out").find("\"source_commit\""), std::string::npos)
          << command << " under " << install::testing::describe(limit);
    }
  }
}

}  // namespace
}  // namespace kestrune::app
