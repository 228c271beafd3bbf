// Removal through the uninstaller beside the program, with real processes and locks.

#include "install/flow/uninstaller.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "common/testing.h"
#include "install/service/checked_program.h"
#include "install/storage/locks.h"
#include "os/files.h"
#include "os/process.h"

namespace kestrune::install {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kestrune::testing::TempDir;

// Expected both with no entry and with a folder at the uninstaller's name: either one fails the
// stat or S_ISREG test.
constexpr const char* kMissing = "The Windows uninstaller is missing. Reinstall Kestrune, then try again.";

// Each test gets a fresh temporary root holding an app folder with an empty program file and an
// update folder path; run() aims the code under test at both.
class UninstallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(app_);
    // The update directory as the updater makes it: private to this account.
    for (fs::path p = updates_; p != dir_.path(); p = p.parent_path()) {
      fs::create_directories(p);
      fs::permissions(p, fs::perms::owner_all, fs::perm_options::replace);
    }
    kestrune::testing::write_file(app_ / "kestrune-desktop.exe", "");
  }

  // A real program that records its arguments and the open state of its streams.
  void install_uninstaller() {
    const fs::path script = app_ / "uninstall.exe";
    // Writes its argument count to started.txt beside itself, so "0" shows it was started with no
    // arguments.
    kestrune::testing::write_file(script, "#!/bin/sh\necho \"$#\" > \"$(dirname \"$0\")/started.txt\"\n");
    fs::permissions(script, fs::perms::owner_all);
  }

  Status run() { return run_windows_uninstaller_at(app_ / "kestrune-desktop.exe", updates_); }

  // Another process holding a lock, as an update worker would.
  os::Child hold_lock(const std::string& name) {
    os::SpawnOptions options;
    options.program = std::string(KESTRUNE_TOOLS_DIR) + "/update-storage";
    options.args = {"lock", name};
    // updates_ lies under dir_/data, the data home given to the helper.
    options.set_env = {{"XDG_DATA_HOME", (dir_ / "data").string()}};
    options.stdout_mode = os::Stdio::Pipe;
    auto child = os::spawn(options);
    EXPECT_TRUE(child.has_value());
    char byte = 0;
    // Blocking on this byte keeps run() from racing ahead of the helper actually holding the lock.
    EXPECT_EQ(::read(child->stdout_pipe.get(), &byte, 1), 1) << "the holder reports once it holds the lock";
    return std::move(*child);
  }

  TempDir dir_{"kestrune-uninstall"};
  fs::path app_ = dir_ / "app";
  fs::path updates_ = dir_ / "data/Kestrune/data/desktop-update";
};

TEST_F(UninstallerTest, MissingFolderOrLinkedUninstallerIsRefused) {
  EXPECT_EQ(run(), Status(fail(kMissing)));
  fs::create_directory(app_ / "uninstall.exe");
  EXPECT_EQ(run(), Status(fail(kMissing)));
  fs::remove(app_ / "uninstall.exe");
  kestrune::testing::write_file(dir_ / "elsewhere.exe", "");
  // A link to a real plain file passes stat, so only the earlier link check can refuse it, with
  // its own text.
  fs::create_symlink(dir_ / "elsewhere.exe", app_ / "uninstall.exe");
  EXPECT_EQ(run(), Status(fail("Update paths cannot contain links.")));
}

TEST_F(UninstallerTest, StartsWithoutArgumentsAndFreesBothLocks) {
  install_uninstaller();
  ASSERT_TRUE(run().has_value());
  const fs::path started = app_ / "started.txt";
  // The uninstaller runs on its own, so the test waits for a complete line rather than reading
  // once.
  kestrune::testing::wait_for_file(started, [&] { return kestrune::testing::read_file(started).ends_with('\n'); });
  EXPECT_EQ(kestrune::testing::read_file(app_ / "started.txt"), "0\n");
  // Both locks open again, so run() let them go.
  EXPECT_TRUE(open_lock_file(updates_, kUpdaterLock).has_value());
  EXPECT_TRUE(open_lock_file(updates_, kOperationLock).has_value());
}

TEST_F(UninstallerTest, RefusedWhileAnUpdateHoldsALockOrTheInstallerRuns) {
  install_uninstaller();
  for (const char* name : {"updater.lock", "operation.lock"}) {
    SCOPED_TRACE(name);
    auto holder = hold_lock(name);
    EXPECT_EQ(run(), Status(fail(std::string(kBusyText))));
    EXPECT_FALSE(fs::exists(app_ / "started.txt")) << "after " << name;
    // Killing the holder frees its lock before the next name is tried.
    os::kill_tree(holder);
  }

  // An installation under way: its installer's run mark is held.
  kestrune::testing::write_file(updates_ / "installer.exe", "");
  {
    // The mark is held until the block ends, and let go before the copy below replaces the file.
    auto marked = mark_program_running(updates_ / "installer.exe", "unmarked");
    ASSERT_TRUE(marked) << marked.error();
    EXPECT_EQ(run(), Status(fail(std::string(kBusyText))));
    EXPECT_EQ(inspect_retained_installer(updates_ / "installer.exe"), Status(fail(std::string(kBusyText))));
    EXPECT_FALSE(fs::exists(app_ / "started.txt")) << "nothing may start during an installation";
  }

  // A process that runs the file itself, or holds it open for writing, is no
  // installation of ours.
  fs::copy_file("/bin/sleep", updates_ / "installer.exe", fs::copy_options::overwrite_existing);
  os::SpawnOptions options;
  options.program = (updates_ / "installer.exe").string();
  options.args = {"600"};
  // Runs the installer's file directly, without the run mark, which inspect_retained_installer
  // treats as idle.
  auto runner = os::spawn(options);
  ASSERT_TRUE(runner.has_value());
  EXPECT_TRUE(inspect_retained_installer(updates_ / "installer.exe").has_value());
  os::kill_tree(*runner);

  EXPECT_TRUE(inspect_retained_installer(updates_ / "installer.exe").has_value());
  EXPECT_TRUE(inspect_retained_installer(updates_ / "absent.exe").has_value());
  // With no lock held and no run mark, the uninstaller starts.
  ASSERT_TRUE(run().has_value());
}

}  // namespace
}  // namespace kestrune::install
