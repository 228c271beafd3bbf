// The report process and the folders of other accounts.
#include <gtest/gtest.h>
#include <sys/stat.h>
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

// Root follows no link that another account made: in a folder every account may write in
// (as /tmp), another account makes the missing folder of a receipt path and in it a link
// to a third account's private folder, in the receipt folder's place or on the way to it.
// Root's report then makes nothing through the link. Root's own link is its own choice.
TEST(HookReport, FollowsNoLinkOfAnotherAccount) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give folders and links to other accounts";
  testing::TempDir tmp;
  ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);
  const uid_t other = 4242;
  const uid_t third = 4343;
  const fs::path shared = tmp / "shared";
  fs::create_directories(shared);
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  const fs::path privy = tmp / "third";
  fs::create_directories(privy);
  ASSERT_EQ(chown(privy.c_str(), third, third), 0);
  ASSERT_EQ(chmod(privy.c_str(), 0700), 0);
  const std::string name = "codex.Stop.1800000000.0.0123456789abcdef0123456789abcdef.agent";
  // What another account makes in the shared folder: `x`, and a link in it.
  const auto plant = [&](const fs::path& folder, const fs::path& link, uid_t link_owner) {
    fs::create_directories(folder);
    ASSERT_EQ(chown(folder.c_str(), other, other), 0);
    fs::create_directory_symlink(privy, link);
    ASSERT_EQ(lchown(link.c_str(), link_owner, link_owner), 0);
  };
  struct Case {
    std::string label;
    fs::path link;
    fs::path directory;
    uid_t link_owner;
    bool created;
  } cases[] = {
      {"the receipt folder a link of another account", shared / "x" / "r", shared / "x" / "r", other, false},
      {"a link of another account on the way", shared / "x" / "r", shared / "x" / "r" / "sub", other, false},
      {"the receipt folder a link of root's", shared / "x" / "r", shared / "x" / "r", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    plant(shared / "x", c.link, c.link_owner);
    nlohmann::json j = {{"directory", c.directory.string()}, {"name", name}};
    EXPECT_EQ(testing::run_quietly({kHook, "--report", hex_encode(j.dump())}), 0);
    std::vector<std::string> made;
    for (const auto& entry : fs::recursive_directory_iterator(privy)) made.push_back(entry.path().string());
    EXPECT_EQ(made, c.created ? std::vector<std::string>{(privy / name).string()} : std::vector<std::string>{});
    fs::remove_all(shared / "x");
    for (const auto& entry : fs::directory_iterator(privy)) fs::remove_all(entry.path());
  }
}

}  // namespace
}  // namespace kestrune::hook
