// The running executable as the system names it, started by its own name or through
// the dynamic loader by hand.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "common/testing.h"
#include "os/paths.h"

namespace kestrune::os {
namespace {

namespace fs = std::filesystem;

// Run by the case below in a copy of this program started through the loader: writes
// what the program takes for itself and its resource folder to the named file.
TEST(CurrentExeChild, WritesWhatItTakesForItself) {
  const char* out = std::getenv("KESTRUNE_TEST_CURRENT_EXE_OUT");
  if (out == nullptr) GTEST_SKIP() << "run by CurrentExe.IsTheProgramStartedThroughTheLoader";
  auto exe = current_exe();
  auto folder = resource_dir();
  ASSERT_TRUE(exe && folder);
  std::ofstream(out) << exe->string() << "\n" << folder->string() << "\n";
}

TEST(CurrentExe, IsTheProgramStartedThroughTheLoader) {
  const fs::path loader = "/lib64/ld-linux-x86-64.so.2";
  if (!fs::exists(loader)) GTEST_SKIP() << "no loader at " << loader;
  const fs::path self = fs::read_symlink("/proc/self/exe");
  kestrune::testing::TempDir dir{"kestrune-current-exe"};
  const fs::path out = dir.path() / "exe";
  // Started by a name relative to the working folder, as a user in the program's folder would.
  const std::string command = "cd '" + self.parent_path().string() + "' && KESTRUNE_TEST_CURRENT_EXE_OUT='" +
                              out.string() + "' '" + loader.string() + "' './" + self.filename().string() +
                              "' --gtest_filter=CurrentExeChild.WritesWhatItTakesForItself >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0);
  EXPECT_EQ(kestrune::testing::read_file(out), self.string() + "\n" + self.parent_path().string() + "\n");
}

}  // namespace
}  // namespace kestrune::os
