// The programs under limits of processes, descriptors and address space: each starts
// and ends with an exit code of its own, never by a signal. The desktop program's web
// engine used to end it with an illegal instruction while its library loaded, before
// the program ran at all.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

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

TEST_F(StartLimitsTest, EveryProgramEndsWithItsOwnExitCodeUnderAnyLimit) {
  const std::string desktop = "'" + std::string(KESTRUNE_BUILD_DIR) + "/kestrune-desktop'";
  const std::string programs[] = {
      desktop + " --update-build-info",
      desktop + " --background-update",
      desktop,
      "'" + std::string(KESTRUNE_BUILD_DIR) + "/kestrune-hook'",
      "'" + std::string(KESTRUNE_TOOLS_DIR) + "/update-storage' status",
  };
  const Limit limits[] = {{"nproc", 1},  {"nproc", 2},  {"nofile", 4},          {"nofile", 5},
                          {"nofile", 6}, {"nofile", 8}, {"as", 300000L * 1024}, {"as", 400000L * 1024}};
  int crashes = 0;
  for (const std::string& program : programs) {
    for (const Limit& limit : limits) {
      const int code = run(limit, program);
      EXPECT_LT(code, 128) << program << " under " << install::testing::describe(limit) << ": "
                           << kestrune::testing::read_file(home_.path() / "err");
      crashes += code >= 128 ? 1 : 0;
    }
  }
  EXPECT_EQ(crashes, 0);
  // Where the libraries fit, the desktop program does its work.
  EXPECT_EQ(run({"as", 400000L * 1024}, desktop + " --update-build-info"), 0);
  EXPECT_EQ(run({"nproc", 1}, desktop + " --update-build-info"), 0);
}

}  // namespace
}  // namespace kestrune::app
