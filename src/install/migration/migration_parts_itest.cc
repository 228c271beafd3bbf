// The migration's helpers on their own: the sensor's layout helper, the previous
// program's removal and its metadata walk, and the finishing step's result test.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "install/storage/locks.h"
#include "install/migration/migration_test_support.h"
#include "install/migration/previous_program_removal.h"
#include "install/migration/sensor_layout.h"
#include "install/service/installer_run.h"
#include "install/service/update_state.h"
#include "install/files/updater_files.h"

namespace kestrune::install {
namespace {

using testing::error_of;
using testing::kMigrationFakes;
using nlohmann::json;
namespace fs = std::filesystem;

// Each case runs with the test's folder on the local file system and on FUSE.
class MigrationPartsTest : public testing::MigrationTest, public ::testing::WithParamInterface<bool> {
 protected:
  // The Bool parameter is true for the FUSE run and false for the local one, and each test body
  // runs once per value.
  MigrationPartsTest() { on_fuse_ = GetParam(); }

  // The sensor's calls of the layout helper mode.
  std::vector<json> migrate_calls() {
    // Parses each JSON line the fake sensor logged and keeps only the layout-migrate calls, so
    // calls in any other mode stay out of the counts.
    std::vector<json> calls;
    for (const std::string& line : kestrune::testing::read_lines(root_ / "sensor.jsonl")) {
      const json call = json::parse(line);
      if (call["mode"] == "windows-layout-migrate") calls.push_back(call);
    }
    return calls;
  }
};

TEST_P(MigrationPartsTest, TheLayoutHelperRunsOnlyTheSignedSensorOfTheExpectedBuild) {
  // Three ways to reach the sensor: a signed copy, a plain unsigned copy in its own folder, and a
  // symlink to the signed copy.
  const fs::path sensor = signed_copy(kMigrationFakes / "fake-sensor", root_ / "app/runtime/kestrune.exe");
  const fs::path unsigned_sensor = root_ / "plain/kestrune.exe";
  fs::create_directories(unsigned_sensor.parent_path());
  fs::copy_file(kMigrationFakes / "fake-sensor", unsigned_sensor);
  fs::create_symlink(sensor, root_ / "linked.exe");
  struct Case {
    const char* name;
    fs::path executable;
    json expected;
    json behaviour;  // of the mode, in both check and real mode
    std::string check_text;
    std::string real_text;
    bool runs = true;
  };
  const std::string ok = "(succeeded)";
  // Only the first three cases reach the sensor. The other three are refused before it starts and
  // log no call. A non-zero exit gives different texts in check and real mode, while every other
  // case gives one text for both.
  const Case cases[] = {
      {"silent success", sensor, current_build_, json::object(), ok, ok},
      {"non-zero exit", sensor, current_build_, {{"exit", 3}}, std::string(kCheckRefusedText),
       std::string(kDataMigrationUnfinishedText)},
      {"too much output, exit 0", sensor, current_build_, {{"stdout_bytes", 65537}},
       "Sensor response exceeded the size limit.", "Sensor response exceeded the size limit."},
      {"another build", sensor, next_build_, json::object(), std::string(kHelperDiffersText),
       std::string(kHelperDiffersText), false},
      {"unsigned", unsigned_sensor, current_build_, json::object(),
       "Windows could not complete the update signature operation.",
       "Windows could not complete the update signature operation.", false},
      {"a link", root_ / "linked.exe", current_build_, json::object(), std::string(kLinkedPathText),
       std::string(kLinkedPathText), false},
  };
  for (const Case& c : cases) {
    for (const bool check : {true, false}) {
      // Clears the sensor's log so each iteration counts only its own calls.
      fs::remove(root_ / "sensor.jsonl");
      // Tells the fake sensor where to log, to record LOCALAPPDATA, and how the layout mode should
      // behave.
      json scenario = {{"log", (root_ / "sensor.jsonl").string()}, {"record_env", {"LOCALAPPDATA"}},
                       {"windows-layout-migrate", c.behaviour}};
      write(root_ / "sensor-scenario.json", scenario.dump());
      EXPECT_EQ(error_of(run_layout_helper(c.executable, c.expected, check, tools_.host())),
                check ? c.check_text : c.real_text)
          << c.name << (check ? " (check)" : "");
      const auto calls = migrate_calls();
      // ASSERT stops the test here, so calls[0] is never read from an empty list.
      ASSERT_EQ(calls.size(), c.runs ? 1u : 0u) << c.name;
      if (c.runs) {
        // Check mode passes one more argument, giving 3 argv entries against 2 in real mode.
        EXPECT_EQ(calls[0]["argv"].size(), check ? 3u : 2u) << c.name;
        // The helper runs the sensor with LOCALAPPDATA pointing at the test's data home.
        EXPECT_EQ(calls[0]["env"]["LOCALAPPDATA"], data_home().string()) << c.name;
      }
    }
  }
}

TEST_P(MigrationPartsTest, OnlyPackageMetadataCountsAsWhatTheUninstallerMayLeave) {
  const fs::path sensor = root_ / "sensor";
  struct Case {
    const char* name;
    std::vector<std::string> files;    // below `sensor`
    std::vector<std::string> folders;  // below `sensor`
    std::string answer;                // "true", "false" or a failure text
  };
  // Each case rebuilds the sensor folder from nothing. An absent folder and an empty one both
  // count as metadata only. Any file outside a dist-info folder does not, and neither does any
  // other top-level folder. The name test is case-sensitive and needs text between the prefix and
  // the suffix: "kestrune-.dist-info" is 9 plus 10, or 19 bytes, and is refused.
  const Case cases[] = {
      {"absent", {}, {}, "true"},
      {"empty", {}, {""}, "true"},
      {"metadata with files", {"_internal/kestrune-1.4.2.dist-info/RECORD", "_internal/kestrune-1.4.2.dist-info/x/y"},
       {}, "true"},
      {"a file directly in sensor", {"kestrune.exe"}, {}, "false"},
      {"a file directly in _internal", {"_internal/base_library.zip"}, {}, "false"},
      {"prefix and suffix only (19 bytes)", {}, {"_internal/kestrune-.dist-info"}, "false"},
      {"capital prefix", {}, {"_internal/Kestrune-1.dist-info"}, "false"},
      {"another folder", {}, {"lib"}, "false"},
  };
  for (const Case& c : cases) {
    fs::remove_all(sensor);
    // The folder "" creates the sensor folder itself, which is the empty case.
    for (const std::string& folder : c.folders) fs::create_directories(sensor / folder);
    for (const std::string& file : c.files) write(sensor / file, "x");
    auto answer = previous_sensor_is_metadata_only(sensor);
    // Turns the expected result into one string: "true" or "false" on success, the error text on
    // failure.
    EXPECT_EQ(answer ? (*answer ? "true" : "false") : answer.error(), c.answer) << c.name;
  }
  fs::remove_all(sensor);
  fs::create_directories(sensor / "_internal");
  // A symlink named like a metadata folder is refused as a linked path rather than followed.
  fs::create_symlink(root_, sensor / "_internal/kestrune-1.0.dist-info");
  EXPECT_EQ(error_of(previous_sensor_is_metadata_only(sensor)), kLinkedPathText);
  fs::remove_all(sensor);
  fs::create_directories(sensor / "_internal/kestrune-1.0.dist-info/locked");
  ::chmod((sensor / "_internal/kestrune-1.0.dist-info/locked").c_str(), 0);
  // Where mode 0 still leaves the folder readable, as it does for root, the unreadable case cannot
  // be made and is skipped.
  if (::access((sensor / "_internal/kestrune-1.0.dist-info/locked").c_str(), R_OK) != 0) {
    EXPECT_EQ(error_of(previous_sensor_is_metadata_only(sensor)), kPreviousHasFilesText);
  }
}

TEST_P(MigrationPartsTest, ThePreviousProgramIsRemovedByItsUninstallerAndItsMetadataKept) {
  // An older program folder whose path holds a blank.
  const fs::path folder = private_folder(root_ / "with blank/Kestrune");
  const fs::path migration = private_folder(folder / "migration");
  const fs::path program = folder / "kestrune-desktop";
  // Lays out an older program of the current build, with its uninstaller, a sensor file and one
  // metadata record.
  const auto install = [&] {
    script_program(program, current_build_, root_ / "old-app-runs");
    signed_copy(kMigrationFakes / "fake-uninstaller", folder / "uninstall.exe");
    write(folder / "sensor/kestrune.exe", "sensor");
    write(folder / "sensor/_internal/kestrune-1.4.dist-info/RECORD", "record");
  };
  // The older program as it was, without what earlier cases left behind.
  const std::function<void()> reinstall = [&] {
    fs::remove_all(folder / "sensor");
    fs::remove_all(migration / "previous-sensor-metadata");
    install();
  };
  // The migration keeps its own signed copy of the previous uninstaller.
  signed_copy(kMigrationFakes / "fake-uninstaller", migration / "previous-uninstall.exe");
  update::Pending pending;
  // The removal expects the previous program to be this build; the last case installs another
  // build to break that.
  pending.previous = current_build_;
  // Counts uninstaller runs by the lines the fake uninstaller logged.
  const auto runs = [&] { return kestrune::testing::read_lines(root_ / "uninstaller.jsonl").size(); };

  install();
  EXPECT_EQ(error_of(remove_previous_app(migration, program, pending, tools_.host())), "(succeeded)");
  EXPECT_EQ(json::parse(kestrune::testing::read_lines(root_ / "uninstaller.jsonl").at(0))["argv"],
            json({"/S", "/UPDATE", "_?=" + folder.string()}));
  // The metadata is moved into the migration folder's backup, and the sensor folder is gone.
  EXPECT_EQ(read(migration / "previous-sensor-metadata/_internal/kestrune-1.4.dist-info/RECORD"), "record");
  EXPECT_FALSE(fs::exists(folder / "sensor"));
  // After the move nothing is left to do; the uninstaller is not run again.
  EXPECT_EQ(error_of(remove_previous_app(migration, program, pending, tools_.host())), "(succeeded)");
  EXPECT_EQ(runs(), 1u);

  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string behaviour;
    std::string text;
    std::size_t uninstaller_runs;  // runs added by this case
  };
  // Cases run in order on what the earlier ones left. An interrupted move needs no uninstaller
  // run. A leftover uninstall.exe runs it again. An existing backup fails after the uninstaller
  // has run. Something left behind, or a failed exit, gives its own text. Another build is refused
  // before any run.
  const Case cases[] = {
      {"uninstaller interrupted before the move: only the move is left",
       [&] { write(folder / "sensor/_internal/kestrune-2.0.dist-info/RECORD", "r"); }, "success", "(succeeded)", 0},
      {"program gone, uninstall.exe left: run again", [&] { write(folder / "uninstall.exe", "x"); }, "success",
       "(succeeded)", 1},
      {"a backup of an earlier migration",
       [&] {
         reinstall();
         fs::create_directories(migration / "previous-sensor-metadata");
       },
       "success", std::string(kMetadataBackupExistsText), 1},
      {"uninstaller leaves the program's uninstaller", reinstall, "keep-uninstaller",
       std::string(kPreviousLockedText), 1},
      {"uninstaller leaves a sensor file", reinstall, "keep-sensor-file", std::string(kPreviousHasFilesText), 1},
      {"uninstaller fails", reinstall, "exit:5", std::string(kInstallerFailedText), 1},
      {"another build installed",
       [&] {
         reinstall();
         script_program(program, next_build_, root_ / "old-app-runs");
       },
       "success", std::string(kPreviousChangedText), 0},
  };
  for (const Case& c : cases) {
    // This case reuses the removed program from above, so the backup from the first removal is
    // cleared first. That leaves only the new metadata to move.
    if (std::string_view(c.name).starts_with("uninstaller interrupted")) {
      fs::remove_all(migration / "previous-sensor-metadata");
    }
    c.prepare();
    // Tells the fake uninstaller how to end for this case.
    set_env("KESTRUNE_FAKE_UNINSTALLER_BEHAVIOUR", c.behaviour);
    const std::size_t before = runs();
    EXPECT_EQ(error_of(remove_previous_app(migration, program, pending, tools_.host())), c.text) << c.name;
    EXPECT_EQ(runs() - before, c.uninstaller_runs) << c.name;
  }
  // A relative program path is refused as an invalid previous program.
  EXPECT_EQ(error_of(remove_previous_app(migration, "kestrune-desktop", pending, tools_.host())),
            kInvalidPreviousText);
}

// The previous program's uninstaller runs under its run mark, as an installer does: the
// migration's inspection finds it in use until the uninstaller itself has ended, and a
// second removal starts no second uninstaller meanwhile.
TEST_P(MigrationPartsTest, ThePreviousUninstallerIsInUseUntilItEnds) {
  const fs::path folder = private_folder(root_ / "old/Kestrune");
  const fs::path migration = private_folder(folder / "migration");
  const fs::path program = folder / "kestrune-desktop";
  script_program(program, current_build_, root_ / "old-app-runs");
  signed_copy(kMigrationFakes / "fake-uninstaller", folder / "uninstall.exe");
  const fs::path retained = signed_copy(kMigrationFakes / "fake-uninstaller", migration / "previous-uninstall.exe");
  update::Pending pending;
  pending.previous = current_build_;
  set_env("KESTRUNE_FAKE_UNINSTALLER_BEHAVIOUR", "hang");
  // Before any uninstaller runs, the retained copy inspects as free.
  EXPECT_TRUE(inspect_retained_installer(retained)) << "before";

  using namespace std::chrono_literals;
  // The uninstaller hangs, so a wait of 300ms, polled every 20ms, runs out, and the removal
  // reports that it is still running.
  EXPECT_EQ(error_of(remove_previous_app(migration, program, pending, tools_.host(), {.limit = 300ms, .interval = 20ms})),
            kInstallerStillRunningText);
  // Started, it notes its run as it starts, which a busy machine may delay past the wait.
  const auto lines = kestrune::testing::wait_for_lines(root_ / "uninstaller.jsonl", 1);
  ASSERT_EQ(lines.size(), 1u);
  // The logged pid lets the test kill the hung uninstaller later.
  const pid_t uninstaller = json::parse(lines.at(0))["pid"].get<pid_t>();
  EXPECT_EQ(error_of(inspect_retained_installer(retained)), kBusyText) << "while it runs";
  // A second removal meets the busy mark and fails without starting another uninstaller, as the
  // log count then confirms.
  EXPECT_EQ(error_of(remove_previous_app(migration, program, pending, tools_.host(), {.limit = 300ms, .interval = 20ms})),
            kBusyText);
  EXPECT_EQ(kestrune::testing::read_lines(root_ / "uninstaller.jsonl").size(), 1u) << "no second uninstaller";

  ::kill(uninstaller, SIGKILL);
  // Waits for the killed process to disappear before polling the run mark.
  ASSERT_TRUE(kestrune::testing::wait_until_gone(uninstaller));
  // Its keeper ends right after it.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!inspect_retained_installer(retained) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(inspect_retained_installer(retained)) << "once it has ended";
}

TEST_P(MigrationPartsTest, TheFinishingStepReadsTheSensorResultOnlyOfACompleteMigration) {
  const fs::path m = private_folder(layout_.migration);
  // Writes the update state whose latest version the finishing step compares with the version it
  // is given.
  const auto state_with = [&](const std::string& latest) {
    update::State state;
    state.latest = latest;
    write(m / "desktop-update.json", update::write_state(state));
  };
  const json disabled = {{"complete", true}, {"task", {{"state", "Disabled"}}}};
  struct Case {
    const char* name;
    bool complete;
    std::string latest;
    std::string result;  // "" = no result document
    std::string answer;
  };
  // Only a complete migration whose latest version matches "2.0" reads the result. An unreadable
  // result is an error only then. With version 1.9 the same "{" is never parsed and the answer is
  // false.
  const Case cases[] = {
      {"complete, same version, disabled", true, "2.0", disabled.dump(), "true"},
      {"not complete", false, "2.0", disabled.dump(), "false"},
      {"another version, unreadable result not read", true, "1.9", "{", "false"},
      {"no result", true, "2.0", "", "false"},
      {"unreadable result", true, "2.0", "{", std::string(kCannotReadStateText)},
  };
  for (const Case& c : cases) {
    // Removes the completion mark and result left by the previous case.
    fs::remove(m / "complete");
    fs::remove(m / "sensor-migration.json");
    // The completion mark exists only in cases that mark the migration complete.
    if (c.complete) write(m / "complete", "2\n");
    state_with(c.latest);
    if (!c.result.empty()) write(m / "sensor-migration.json", c.result);
    auto answer = sensor_migration_task_disabled("2.0");
    EXPECT_EQ(answer ? (*answer ? "true" : "false") : answer.error(), c.answer) << c.name;
  }
}

// Instantiates every test twice, for false and true, named by folder_kind_name.
INSTANTIATE_TEST_SUITE_P(Folders, MigrationPartsTest, ::testing::Bool(), testing::folder_kind_name);

}  // namespace
}  // namespace kestrune::install
