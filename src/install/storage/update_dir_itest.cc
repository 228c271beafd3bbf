#include "install/storage/update_dir.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "install/files/storage_test_support.h"
#include "install/files/updater_files.h"
#include "install/script/update_script.h"
#include "os/files.h"

namespace kestrune::install {
namespace {

using testing::error_of;
using testing::StorageTest;
namespace fs = std::filesystem;

class UpdateDirTest : public StorageTest {};

TEST_F(UpdateDirTest, TheLayoutFollowsWhichDataFoldersExist) {
  struct Case {
    const char* name;
    std::vector<std::string> folders;
    std::vector<std::string> files;
    std::string expected;  // below the data home; empty when the choice fails
  };
  const Case cases[] = {
      {"neither", {}, {}, "Kestrune/data/desktop-update"},
      {"only the earlier folder", {"Kestrune Sensor"}, {}, "Kestrune Sensor/desktop-update"},
      {"earlier folder with its configuration", {}, {"Kestrune Sensor/sensor.yaml"}, "Kestrune Sensor/desktop-update"},
      {"both folders, no earlier configuration", {"Kestrune/data", "Kestrune Sensor"}, {}, "Kestrune/data/desktop-update"},
      {"only the current folder", {"Kestrune/data"}, {}, "Kestrune/data/desktop-update"},
      {"both with the earlier configuration", {"Kestrune/data"}, {"Kestrune Sensor/sensor.yaml"}, ""},
  };
  for (const Case& c : cases) {
    fs::remove_all(data_home());
    fs::create_directories(data_home());
    for (const auto& folder : c.folders) fs::create_directories(data_home() / folder);
    for (const auto& file : c.files) write(data_home() / file, "mode: local\n");

    auto dir = select_update_dir();
    if (c.expected.empty()) {
      ASSERT_FALSE(dir) << c.name;
      EXPECT_EQ(error_of(dir), kBothConfigurationsText) << c.name;
      EXPECT_FALSE(fs::exists(data_home() / "Kestrune/data/desktop-update")) << c.name;
      continue;
    }
    ASSERT_TRUE(dir) << c.name << ": " << dir.error();
    EXPECT_EQ(*dir, data_home() / c.expected) << c.name;
    auto made = os::inspect_ownership(*dir);
    ASSERT_TRUE(made) << c.name;
    EXPECT_EQ(made->owner, ::geteuid()) << c.name;
    EXPECT_EQ(made->mode, 0700u) << c.name;
  }
}

TEST_F(UpdateDirTest, AnUpdateDirectoryThatIsNotPrivateIsRefused) {
  const fs::path dir = data_home() / "Kestrune/data/desktop-update";
  const std::string refused = "Windows could not complete the update directory operation.";

  fs::create_directories(dir);
  ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
  EXPECT_EQ(error_of(select_update_dir()), refused);

  fs::remove_all(data_home());
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  EXPECT_EQ(error_of(select_update_dir()), refused);

  // A link above the update directory is refused, and nothing is created behind it.
  fs::remove_all(data_home());
  fs::create_directories(root_ / "elsewhere");
  fs::create_directories(data_home() / "Kestrune");
  fs::create_symlink(root_ / "elsewhere", data_home() / "Kestrune/data");
  EXPECT_EQ(error_of(select_update_dir()), refused);
  EXPECT_FALSE(fs::exists(root_ / "elsewhere/desktop-update"));
}

TEST_F(UpdateDirTest, ARelativeDataFolderSettingIsIgnored) {
  ::setenv("XDG_DATA_HOME", "relative/folder", 1);
  EXPECT_EQ(select_update_dir().value(), root_ / "home/.local/share/Kestrune/data/desktop-update");
}

// Root ignores permission bits: run as root with a user's environment, the update
// folders and the schedule's units would land in the user's folders. A data or
// configuration folder of another account is refused by name before anything is made
// in it, and the update script does not run.
TEST_F(UpdateDirTest, FoldersOfAnotherAccountAreRefusedBeforeAnythingIsMade) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another account";
  remember("XDG_CONFIG_HOME");
  const fs::path config = private_folder(root_ / "config");
  ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  const fs::path started = root_ / "started";
  write(root_ / "tools/bin/sh", "#!/bin/sh\n/usr/bin/touch '" + started.string() + "'\n");
  ::chmod((root_ / "tools/bin/sh").c_str(), 0755);
  const UpdateScriptHost host{.tools_root = root_ / "tools"};
  const nlohmann::json schedule = {{"operation", "schedule"}, {"path", "/x/y"}, {"directory", "/x"}};

  for (const fs::path& foreign : {data_home(), config}) {
    SCOPED_TRACE(foreign.string());
    fs::remove_all(data_home());
    private_folder(data_home());
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    const std::string named = "The folder " + foreign.string() + " belongs to the account ";
    if (foreign == data_home()) {
      EXPECT_TRUE(error_of(select_update_dir()).starts_with(named)) << error_of(select_update_dir());
    }
    EXPECT_TRUE(error_of(run_update_script(schedule, host)).starts_with(named));
    EXPECT_FALSE(fs::exists(started));
    EXPECT_TRUE(fs::is_empty(foreign));
    ASSERT_EQ(::chown(foreign.c_str(), ::geteuid(), ::getegid()), 0);
  }
  // Their own folders again: the script runs.
  EXPECT_EQ(error_of(run_update_script(schedule, host)), "(succeeded)");
  EXPECT_TRUE(fs::exists(started));
}

// What `look` answers when run in a child process as the account `uid`.
std::string as_account(uid_t uid, const std::function<std::string()>& look) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return "(no pipe)";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ends[0]);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) _exit(2);
    const std::string answer = look();
    (void)!::write(ends[1], answer.data(), answer.size());
    _exit(0);
  }
  ::close(ends[1]);
  std::string answer;
  char buffer[4096];
  for (ssize_t n; (n = ::read(ends[0], buffer, sizeof(buffer))) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
  ::close(ends[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "(the child failed)";
  return answer;
}

// A data folder that accounts share (a sticky folder open to all): each account keeps
// its update folder in a layout folder of its own there, named with its number, as the
// program's other folders are; root makes nothing in another account's folder, the
// layout of the old names included, and a name of its own that another account took
// first is refused by name. The earlier layout's folder follows the same rule.
TEST_F(UpdateDirTest, AccountsSharingADataFolderEachKeepTheirOwnUpdateFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as another account";
  constexpr uid_t kUser = 4242;
  ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
  const fs::path shared = data_home();
  fs::create_directories(shared);
  ASSERT_EQ(::chown(shared.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  // The user's layout folder under the name it has where the data folder is its own.
  const fs::path users = shared / "Kestrune";
  fs::create_directories(users / "data");
  for (const fs::path& folder : {users, users / "data"}) {
    ASSERT_EQ(::chown(folder.c_str(), kUser, kUser), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
  }

  const auto choose = [] {
    auto dir = select_update_dir();
    auto layout = account_layout();
    if (!dir) return "refused: " + dir.error();
    if (!layout) return "no layout: " + layout.error();
    return dir->string() + "|" + layout->current.string() + "|" + layout->earlier.string();
  };
  const auto chosen = [&](uid_t uid) {
    const std::string suffix = "-" + std::to_string(uid);
    return (shared / ("Kestrune" + suffix) / "data/desktop-update").string() + "|" +
           (shared / ("Kestrune" + suffix)).string() + "|" + (shared / ("Kestrune Sensor" + suffix)).string();
  };
  EXPECT_EQ(choose(), chosen(0));
  EXPECT_TRUE(fs::is_empty(users / "data"));
  EXPECT_EQ(as_account(kUser, choose), chosen(kUser));
  for (const uid_t uid : {uid_t{0}, kUser}) {
    auto made = os::inspect_ownership(shared / ("Kestrune-" + std::to_string(uid)) / "data/desktop-update");
    ASSERT_TRUE(made) << uid;
    EXPECT_EQ(made->owner, uid);
  }

  // A name of root's that another account made first: refused, nothing made in it.
  fs::remove_all(shared / "Kestrune-0");
  fs::create_directory(shared / "Kestrune-0");
  ASSERT_EQ(::chown((shared / "Kestrune-0").c_str(), kUser, kUser), 0);
  ASSERT_EQ(::chmod((shared / "Kestrune-0").c_str(), 0777), 0);
  const std::string named = "The folder " + (shared / "Kestrune-0").string() + " belongs to the account ";
  EXPECT_TRUE(error_of(select_update_dir()).starts_with(named)) << error_of(select_update_dir());
  EXPECT_TRUE(error_of(account_layout()).starts_with(named)) << error_of(account_layout());
  EXPECT_TRUE(fs::is_empty(shared / "Kestrune-0"));
  fs::remove(shared / "Kestrune-0");
  // The earlier layout's folder of this account's own is chosen; another's is refused.
  fs::create_directory(shared / "Kestrune Sensor-0");
  ASSERT_EQ(::chmod((shared / "Kestrune Sensor-0").c_str(), 0700), 0);
  EXPECT_EQ(select_update_dir().value(), shared / "Kestrune Sensor-0/desktop-update");
  ASSERT_EQ(::chown((shared / "Kestrune Sensor-0").c_str(), kUser, kUser), 0);
  EXPECT_TRUE(error_of(select_update_dir()).starts_with("The folder " + (shared / "Kestrune Sensor-0").string() +
                                                        " belongs to the account "));
}

// An update path that this account cannot examine (a folder on it another account's
// 0700 folder) is refused with the fixed text, followed by the folder that keeps the
// account out and the system's reason.
TEST_F(UpdateDirTest, AnUpdatePathThatCannotBeInspectedNamesTheFolderAndTheReason) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as another account";
  ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
  const fs::path closed = root_ / "closed";
  fs::create_directories(closed / "Kestrune");
  ASSERT_EQ(::chown(closed.c_str(), 4343, 4343), 0);
  ASSERT_EQ(::chmod(closed.c_str(), 0700), 0);
  const std::string said = as_account(65534, [&] { return error_of(reject_linked_path(closed / "Kestrune/migration")); });
  EXPECT_EQ(said, "Cannot inspect the update path. Cannot inspect the folder " + closed.string() +
                      " for nobody (65534): Permission denied.");
}

TEST_F(UpdateDirTest, TheFirstSuccessfulChoiceIsKeptAndAFailureIsNot) {
  UpdateDirSlot slot;
  fs::create_directories(data_home() / "Kestrune/data");
  write(data_home() / "Kestrune Sensor/sensor.yaml", "mode: local\n");
  EXPECT_EQ(error_of(update_dir(slot)), kBothConfigurationsText);

  fs::remove(data_home() / "Kestrune Sensor/sensor.yaml");
  EXPECT_EQ(update_dir(slot).value(), data_home() / "Kestrune/data/desktop-update");

  // Once chosen, the folder stays this process's update directory.
  write(data_home() / "Kestrune Sensor/sensor.yaml", "mode: local\n");
  EXPECT_EQ(update_dir(slot).value(), data_home() / "Kestrune/data/desktop-update");
}

}  // namespace
}  // namespace kestrune::install
