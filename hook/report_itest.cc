// The report process and the folders of other accounts.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/testing.h"
#include "hook/hex.h"

namespace kestrune::hook {
namespace {

namespace fs = std::filesystem;

const std::string kHook = KESTRUNE_BUILD_DIR "/kestrune-hook";

// Root ignores permission bits: a report started as root with a user's receipt folder
// would leave folders there that keep the user's own later receipts out. No folder is
// made inside a folder of another account; a folder of this account inside one is this
// account's, and an existing folder is the descriptor's choice: it takes the receipt.
TEST(HookReport, MakesNoFolderInAFolderOfAnotherAccount) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another account";
  testing::TempDir tmp;
  const uid_t stranger = 65534;
  const fs::path foreign = tmp / "foreign";
  fs::create_directories(foreign / "receipts");
  fs::create_directories(foreign / "own");
  ASSERT_EQ(chown(foreign.c_str(), stranger, stranger), 0);
  ASSERT_EQ(chown((foreign / "receipts").c_str(), stranger, stranger), 0);
  const std::string name = "codex.Stop.1800000000.0.0123456789abcdef0123456789abcdef.agent";
  struct Case {
    std::string label;
    fs::path directory;
    bool created;
  } cases[] = {
      {"existing folder of another account", foreign / "receipts", true},
      {"missing folder in a folder of another account", foreign / "missing", false},
      {"missing folders below a folder of another account", foreign / "a" / "b" / "c", false},
      {"missing folder in a folder of ours inside a foreign one", foreign / "own" / "receipts", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    nlohmann::json j = {{"directory", c.directory.string()}, {"name", name}};
    EXPECT_EQ(testing::run_quietly({kHook, "--report", hex_encode(j.dump())}), 0);
    EXPECT_EQ(fs::is_regular_file(c.directory / name), c.created);
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(foreign / "receipts"), fs::directory_iterator()), 1);
  std::vector<std::string> top;
  for (const auto& entry : fs::directory_iterator(foreign)) top.push_back(entry.path().filename().string());
  std::sort(top.begin(), top.end());
  EXPECT_EQ(top, (std::vector<std::string>{"own", "receipts"}));
}

}  // namespace
}  // namespace kestrune::hook
