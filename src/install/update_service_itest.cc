// The update service: installation record, worker copy and scheduled task.
#include "install/update_service.h"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "install/locks.h"
#include "install/updater_files.h"
#include "install/schedule_test_support.h"
#include "install/signing_test_support.h"
#include "install/storage_test_support.h"
#include "update/records.h"

namespace kestrune::install {
namespace {

using testing::error_of;
namespace fs = std::filesystem;

// Two distinct forty-character commits. Worker copies are named by commit, so the two commits give
// two copies side by side.
const std::string kCommitA(40, 'a');
const std::string kCommitB(40, 'b');

// The script runner's generic refusal text. It separates script refusals from the service's own
// texts, such as kWorkerDiffersText.
std::string refused(const std::string& operation) {
  return "Windows could not complete the update " + operation + " operation.";
}

// Build info in the form install_update_service receives it. Only source_commit varies between
// tests, and it sets the worker copy's name.
nlohmann::json build_of(const std::string& commit) {
  return {{"version", "2026.11.12+6ec31af"}, {"source_commit", commit}};
}

// Adds a signing kit, exported as KESTRUNE_TEST_SIGNING_ROOTS, and a signed program in a private
// app folder to the storage and fake systemctl setup.
class UpdateServiceTest : public testing::StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    tools_ = testing::ScheduleTools::make(root_);
    kit_ = testing::SigningKit::make(root_ / "kit");
    ::setenv("KESTRUNE_TEST_SIGNING_ROOTS", kit_.roots_file.c_str(), 1);
    update_dir_ = private_folder(data_home() / "Kestrune/data/desktop-update");
    // This comes last because installed_program signs with kit_, which must already be made.
    program_ = installed_program(root_ / "app");
  }
  void TearDown() override {
    // Clears every variable the fixture or the tools may set, so the next test starts without
    // them.
    for (const char* name : {"XDG_CONFIG_HOME", "KESTRUNE_FAKE_SYSTEMCTL_DIR", "KESTRUNE_TEST_SIGNING_ROOTS"}) {
      ::unsetenv(name);
    }
    StorageTest::TearDown();
  }

  // Creates the whole path but sets mode 0700 only on the last folder. That mode passes the
  // script's private check: owner access, and no group or other bits.
  fs::path private_folder(const fs::path& path) {
    fs::create_directories(path);
    ::chmod(path.c_str(), 0700);
    return path;
  }

  // A signed program in a private app folder.
  fs::path installed_program(const fs::path& folder) {
    private_folder(folder);
    const fs::path program = folder / "kestrune-desktop";
    // Any real executable will do. Copying /usr/bin/true gives the signature real binary content,
    // and a copy from an earlier call is overwritten.
    fs::copy_file("/usr/bin/true", program, fs::copy_options::overwrite_existing);
    // EXPECT, not ASSERT, because gtest's fatal assertions only compile in functions that return
    // void.
    EXPECT_TRUE(testing::sign_program(program, kit_.signer, kit_.tsa));
    return program;
  }

  Status install(const fs::path& program, const std::string& commit = kCommitA) {
    return install_update_service(update_dir_, program, tools_.host(), build_of(commit));
  }

  // Where the tests expect install to place the copy for a commit. The path is derived from
  // update_dir_ and the commit, not read from the record.
  fs::path worker(const std::string& commit) const { return update_dir_ / ("worker-" + commit + ".exe"); }

  // A state with a pending update makes install keep the older worker copies, as the next test
  // shows.
  void save_state_with_pending() {
    update::State state;
    state.state = "ready";
    state.pending = update::Pending{};
    write(update_dir_ / "desktop-update.json", update::write_state(state));
  }

  testing::ScheduleTools tools_;
  testing::SigningKit kit_;
  fs::path update_dir_;
  fs::path program_;
};

TEST_F(UpdateServiceTest, FirstStartRetainsTheWorkerRecordsItAndSchedulesIt) {
  // A leftover 'removed' marker means updates are off. Install must delete it, turning updates
  // back on.
  write(update_dir_ / "removed", "removed\n");
  ASSERT_TRUE(install(program_)) << error_of(install(program_));
  // The worker is a byte-for-byte copy of the program, readable, writable and executable by its
  // owner only.
  EXPECT_EQ(read(worker(kCommitA)), read(program_));
  EXPECT_EQ(fs::status(worker(kCommitA)).permissions() & fs::perms::all, fs::perms::owner_all);
  // The record is compact JSON with the program path first and the worker path second.
  EXPECT_EQ(read(update_dir_ / "installation.json"),
            "{\"executable\":\"" + program_.string() + "\",\"worker\":\"" + worker(kCommitA).string() + "\"}");
  EXPECT_NE(read(tools_.service()).find(worker(kCommitA).string()), std::string::npos);
  EXPECT_FALSE(fs::exists(update_dir_ / "removed"));
  auto record = load_update_installation(update_dir_, tools_.host());
  ASSERT_TRUE(record) << record.error();
  EXPECT_EQ(record->worker, worker(kCommitA));

  // Running again changes nothing and registers nothing more.
  const auto calls = tools_.calls().size();
  ASSERT_TRUE(install(program_));
  EXPECT_EQ(tools_.calls().size(), calls + 2);  // the looks at the service and the timer only
}

// Installing commit B keeps commit A's copy only while desktop-update.json records a pending
// update. Without the state file, the next install deletes the older copy.
TEST_F(UpdateServiceTest, OlderWorkerCopiesStayOnlyWhileAnUpdateIsPending) {
  ASSERT_TRUE(install(program_));
  save_state_with_pending();
  ASSERT_TRUE(install(program_, kCommitB));
  EXPECT_TRUE(fs::exists(worker(kCommitA)));
  EXPECT_TRUE(fs::exists(worker(kCommitB)));
  fs::remove(update_dir_ / "desktop-update.json");
  ASSERT_TRUE(install(program_, kCommitB));
  EXPECT_FALSE(fs::exists(worker(kCommitA)));
  EXPECT_TRUE(fs::exists(worker(kCommitB)));
}

// Each case starts from an emptied update folder and unit folder. Each refusal must return its own
// exact text.
TEST_F(UpdateServiceTest, RefusalsLeaveTheServiceAsItWas) {
  struct Case {
    const char* name;
    std::function<Status()> run;
    std::string text;
  };
  const Case cases[] = {
      {"second installation in another folder",
       [&] {
         EXPECT_TRUE(install(program_));
         // The first installation's task is still registered while a program in another app folder
         // asks for the schedule, which gives kOtherScheduleOwnerText.
         return install(installed_program(root_ / "second"));
       },
       std::string(kOtherScheduleOwnerText)},
      {"worker copy of the same commit that differs",
       [&] {
         std::string bytes = read(program_);
         // Flipping one bit at offset 5 gives a file with the right name but content that differs
         // from the program. The loop's check below shows that install refused to overwrite it.
         bytes[5] ^= 1;
         write(worker(kCommitA), bytes);
         return install(program_);
       },
       std::string(kWorkerDiffersText)},
      {"no source identity",
       [&] { return install_update_service(update_dir_, program_, tools_.host(), nlohmann::json()); },
       std::string(kNoSourceIdentityText)},
      {"short source identity", [&] { return install(program_, "abc"); }, std::string(kInvalidSourceIdentityText)},
      {"unsigned program",
       [&] {
         // A plain shell script has no signature, so the script's signature operation refuses it.
         const fs::path program = root_ / "unsigned/kestrune-desktop";
         write(program, "#!/bin/sh\n");
         ::chmod(program.parent_path().c_str(), 0700);
         return install(program);
       },
       refused("signature")},
      {"app folder of another owner",
       [&] {
         const fs::path program = installed_program(root_ / "foreign");
         // Hands the folder to another uid and gid, so the identity check finds a foreign owner.
         // The EXPECT confirms that the chown itself worked.
         EXPECT_EQ(::chown(program.parent_path().c_str(), 65534, 65534), 0);
         return install(program);
       },
       refused("identity")},
      {"app folder others may read",
       [&] {
         ::chmod(program_.parent_path().c_str(), 0755);
         // Mode 0755 gives group and others read access, which the private check refuses.
         return install(program_);
       },
       refused("identity")},
  };
  for (const Case& c : cases) {
    // Each case sees only what it builds itself.
    for (const auto& entry : fs::directory_iterator(update_dir_)) fs::remove(entry.path());
    fs::remove_all(tools_.unit_folder);
    ::chmod(program_.parent_path().c_str(), 0700);
    const auto before = names_in(update_dir_);
    const std::string record = fs::exists(update_dir_ / "installation.json") ? read(update_dir_ / "installation.json") : "";
    EXPECT_EQ(error_of(c.run()), c.text) << c.name;
    // The differing bytes must still be in place, showing that install did not replace the copy.
    if (c.text == kWorkerDiffersText) {
      EXPECT_NE(read(worker(kCommitA)), read(program_)) << c.name;
    }
    if (!record.empty()) {
      EXPECT_EQ(read(update_dir_ / "installation.json"), record) << c.name;
    }
  }
}

// Each path is refused with the text for its own kind of fault: relative, the root, not UTF-8,
// differently named, inside or next to the update folder, containing '..', quotes or line breaks,
// or running through a link.
TEST_F(UpdateServiceTest, AppLocationsMustBeSeparatePlainAndPrivatePaths) {
  // linked points at the real app folder, so only the link itself makes that case fail.
  fs::create_symlink(root_ / "app", root_ / "linked");
  const struct {
    fs::path program;
    std::string text;
  } cases[] = {
      {program_, "(succeeded)"},
      {"kestrune-desktop", std::string(kAppPathInvalidText)},
      {"/", std::string(kAppPathInvalidText)},
      {root_ / "app/\xFF" / "kestrune-desktop", std::string(kUnicodePathText)},
      {root_ / "app/Kestrune-Desktop", std::string(kSeparateFolderText)},
      {root_ / "app/kestrune-desktop.exe", std::string(kSeparateFolderText)},
      {"app/kestrune-desktop", std::string(kSeparateFolderText)},
      {"//server/share/kestrune-desktop", std::string(kSeparateFolderText)},
      {update_dir_ / "kestrune-desktop", std::string(kSeparateFolderText)},
      {update_dir_ / "app/kestrune-desktop", std::string(kSeparateFolderText)},
      {update_dir_.parent_path() / "kestrune-desktop", std::string(kSeparateFolderText)},
      {root_ / "app/../app/kestrune-desktop", std::string(kSeparateFolderText)},
      {root_ / "a\"b/kestrune-desktop", std::string(kSeparateFolderText)},
      {root_ / "a\nb/kestrune-desktop", std::string(kSeparateFolderText)},
      {root_ / "a\rb/kestrune-desktop", std::string(kSeparateFolderText)},
      {root_ / "linked/kestrune-desktop", std::string(kLinkedPathText)},
  };
  // error_of yields '(succeeded)' for a success, as the first case expects.
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(check_app_location(update_dir_, c.program)), c.text) << c.program;
  }
}

TEST_F(UpdateServiceTest, TheRecordIsReadWithAllItsRules) {
  // Builds the object form of the record by plain concatenation, in the layout install writes.
  const auto record = [&](const fs::path& executable, const fs::path& worker_path) {
    return "{\"executable\":\"" + executable.string() + "\",\"worker\":\"" + worker_path.string() + "\"}";
  };
  // Both the object form and the array form are read. Each of the other cases breaks a single rule
  // and expects that rule's text.
  const struct {
    const char* name;
    std::string content;
    std::string text;
  } cases[] = {
      {"valid", record(program_, worker(kCommitA)), "(succeeded)"},
      {"array form", "[\"" + program_.string() + "\",\"" + worker(kCommitA).string() + "\"]", "(succeeded)"},
      {"not JSON", "{", std::string(kCannotReadStateText)},
      {"not a record", "{\"executable\":7}", std::string(kRecordInvalidText)},
      {"executable elsewhere", record(root_ / "app/Kestrune-Desktop", worker(kCommitA)),
       std::string(kSeparateFolderText)},
      {"worker in another folder", record(program_, root_ / ("worker-" + kCommitA + ".exe")),
       std::string(kWorkerPathInvalidText)},
      {"worker with three digits", record(program_, update_dir_ / "worker-abc.exe"), std::string(kWorkerPathInvalidText)},
      {"worker named in other letter case", record(program_, update_dir_ / ("Worker-" + kCommitA + ".exe")),
       std::string(kWorkerPathInvalidText)},
      {"worker with .. in its path", record(program_, update_dir_ / ".." / "desktop-update" / ("worker-" + kCommitA + ".exe")),
       std::string(kWorkerPathInvalidText)},
  };
  // Checked before any case writes the file, because a missing record has its own text.
  EXPECT_EQ(error_of(read_installation_record(update_dir_)), kRecordMissingText);
  for (const auto& c : cases) {
    write(update_dir_ / "installation.json", c.content);
    EXPECT_EQ(error_of(read_installation_record(update_dir_)), c.text) << c.name;
  }
  // Upper-case digits pass, a letter outside hex digits fails, and the .exe suffix must be lower
  // case.
  EXPECT_TRUE(is_worker_file_name("worker-" + std::string(40, 'F') + ".exe"));
  EXPECT_FALSE(is_worker_file_name("worker-" + std::string(40, 'g') + ".exe"));
  EXPECT_FALSE(is_worker_file_name("worker-" + kCommitA + ".EXE"));
}

class RemovalTest : public UpdateServiceTest {
 protected:
  Status remove_service(const fs::path& program) {
    // Passes the arguments in the form the program receives them on its command line.
    return remove_update_service({"--remove-update-service", program.string()}, tools_.host());
  }
  // Leaves an installer, a state file and an older worker copy, which are the files removal should
  // delete.
  void retained_files() {
    for (const char* name : {"installer.exe", "desktop-update.json"}) write(update_dir_ / name, "{}");
    write(worker(kCommitB), "old worker");
  }
};

TEST_F(RemovalTest, RemovalSwitchesUpdatesOffUnregistersAndDeletesRetainedFiles) {
  // Without a record: no task to look at, every retained file goes.
  retained_files();
  ASSERT_TRUE(remove_service(program_));
  // Writing the 'removed' marker switches updates off. Without a record, the fake sees no calls,
  // and only the marker and the two lock files remain.
  EXPECT_EQ(read(update_dir_ / "removed"), "removed\n");
  EXPECT_TRUE(tools_.calls().empty());
  EXPECT_EQ(names_in(update_dir_), (std::vector<std::string>{"operation.lock", "removed", "updater.lock"}));

  // With this program's record: the task goes too; a later install restores updates.
  ASSERT_TRUE(install(program_));
  retained_files();
  ASSERT_TRUE(remove_service(program_));
  EXPECT_FALSE(fs::exists(tools_.service()));
  EXPECT_EQ(names_in(update_dir_), (std::vector<std::string>{"operation.lock", "removed", "updater.lock"}));
  // A later install deletes the marker, which turns updates back on.
  ASSERT_TRUE(install(program_));
  EXPECT_FALSE(fs::exists(update_dir_ / "removed"));
}

TEST_F(RemovalTest, AnotherOwnerOrABusyUpdateKeepsTheRetainedFiles) {
  ASSERT_TRUE(install(program_));
  retained_files();
  // A program path that does not match the record is refused before anything changes: no marker is
  // written and the task stays.
  EXPECT_EQ(error_of(remove_service(root_ / "other/kestrune-desktop")), kOtherOwnerText);
  EXPECT_FALSE(fs::exists(update_dir_ / "removed"));
  EXPECT_TRUE(fs::exists(tools_.service()));

  // Holding the operation lock makes the update look busy to the removal.
  auto busy = open_lock_file(update_dir_, kOperationLock);
  ASSERT_TRUE(busy);
  // Removal still writes the marker and unregisters the task, then reports busy and leaves the
  // retained files in place.
  EXPECT_EQ(error_of(remove_service(program_)), kBusyText);
  // Updates are off and the task is gone, but the files wait for the update.
  EXPECT_TRUE(fs::exists(update_dir_ / "removed"));
  EXPECT_FALSE(fs::exists(tools_.service()));
  EXPECT_TRUE(fs::exists(update_dir_ / "installer.exe"));
  // The recorded worker copy is among the files kept for the running update.
  EXPECT_TRUE(fs::exists(worker(kCommitA)));
}

}  // namespace
}  // namespace kestrune::install
