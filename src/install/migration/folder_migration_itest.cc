// The folder migration end to end with real processes: the start from the older
// installation, the worker's transaction (also killed after each of its steps and
// run again), resumption, and the refusals that leave the older layout in place.
#include "install/migration/folder_migration.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "install/storage/locks.h"
#include "install/migration/migration_test_support.h"
#include "install/migration/migration_worker.h"
#include "install/migration/previous_program_removal.h"
#include "install/migration/sensor_layout.h"
#include "update/installer_file.h"
#include "install/service/update_state.h"
#include "os/process.h"

namespace kestrune::install {
namespace {

using namespace std::chrono_literals;
using testing::error_of;
using testing::Tree;
using nlohmann::json;
namespace fs = std::filesystem;

// Waits for a line to appear in a file that a started process appends to. The bound
// only stops a broken run: a whole migration on a busy machine takes minutes.
std::vector<std::string> await_lines(const fs::path& file, std::size_t count) {
  return kestrune::testing::wait_for_lines(file, count, 300s);
}

// Run as a child of the tests below: the migration worker as its own process, wired
// only through the environment, as the program's worker mode is.
TEST(MigrationWorkerProcess, RunsOnce) {
  if (std::getenv("KESTRUNE_TEST_MIGRATION_CHILD") == nullptr) GTEST_SKIP() << "runs only as a worker process";
  auto outcome = run_folder_migration();
  EXPECT_TRUE(outcome) << outcome.error();
}

class FolderMigrationBase : public testing::MigrationTest {
 protected:
  // Starts the migration as the older program's updater does.
  Status start() { return start_folder_migration(layout_.old_updates, layout_.old_program, old_worker(), context()); }

  // The worker in a process of its own; gives its exit code (137 when it was killed).
  std::uint32_t run_worker_process(std::optional<int> stop_after = std::nullopt) {
    os::SpawnOptions options;
    options.program = fs::read_symlink("/proc/self/exe").string();
    options.args = {"--gtest_filter=MigrationWorkerProcess.RunsOnce"};
    options.stdout_mode = os::Stdio::Inherit;
    options.stderr_mode = os::Stdio::Inherit;
    options.set_env = program_env();
    options.set_env.emplace_back("KESTRUNE_TEST_MIGRATION_CHILD", "1");
    if (stop_after) options.set_env.emplace_back("KESTRUNE_TEST_MIGRATION_STOP_AFTER", std::to_string(*stop_after));
    auto child = os::spawn(options);
    EXPECT_TRUE(child) << child.error();
    return child ? os::wait_exit(*child).value_or(999) : 999;
  }

  update::State migration_state() { return load_update_state(layout_.migration).value(); }

  // What a refused start or run must leave: the older program, its data and no
  // current layout.
  void expect_older_layout_kept(const std::string& label) {
    EXPECT_TRUE(fs::exists(layout_.old_program)) << label;
    EXPECT_TRUE(fs::exists(old_folder() / "uninstall.exe")) << label;
    EXPECT_EQ(read(data_home() / "Kestrune Sensor/sensor.yaml"), "api_key_file: key\n") << label;
    EXPECT_FALSE(fs::exists(layout_.app_folder)) << label;
    EXPECT_FALSE(fs::exists(layout_.data_folder)) << label;
  }
};

// Each case runs with the test's folder on the local file system and on FUSE.
class FolderMigrationTest : public FolderMigrationBase, public ::testing::WithParamInterface<bool> {
 protected:
  FolderMigrationTest() { on_fuse_ = GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(Folders, FolderMigrationTest, ::testing::Bool(), testing::folder_kind_name);

TEST_P(FolderMigrationTest, AnUninterruptedMigrationReachesTheCurrentLayout) {
  install_older();
  // The older sensor, of which its uninstaller leaves the package metadata.
  write(old_folder() / "sensor/kestrune.exe", "sensor");
  write(old_folder() / "sensor/_internal/kestrune-1.4.dist-info/RECORD", "record");
  const Tree before = whole_tree();
  ASSERT_EQ(error_of(start()), "(succeeded)");
  EXPECT_EQ(await_lines(root_ / "worker-runs", 1), std::vector<std::string>{"--update-worker"});
  EXPECT_TRUE(folder_migration_pending().value());
  EXPECT_EQ(read(layout_.migration / "installation.json"),
            json({{"source_executable", layout_.old_program.string()}, {"worker", migration_worker().string()}}).dump());
  EXPECT_EQ(read(migration_worker()), read(old_worker()));
  EXPECT_EQ(read(layout_.migration / "previous-uninstall.exe"), read(old_folder() / "uninstall.exe"));
  EXPECT_EQ(read(layout_.migration / "desktop-update.json"), read(layout_.old_updates / "desktop-update.json"));
  EXPECT_NE(read(tools_.service()).find(migration_worker().string()), std::string::npos);

  ASSERT_EQ(error_of(run_migration_worker(context())), "(succeeded)");
  const Tree after = whole_tree();
  testing::keep_evidence("uninterrupted/before.txt", testing::listing(before) + testing::records(before));
  testing::keep_evidence("uninterrupted/after.txt", testing::listing(after) + testing::records(after));
  // The older program went through its own uninstaller, its data moved, the new
  // program is installed and owns the account's updates.
  EXPECT_EQ(json::parse(await_lines(root_ / "uninstaller.jsonl", 1).at(0))["argv"],
            json({"/S", "/UPDATE", "_?=" + old_folder().string()}));
  EXPECT_FALSE(fs::exists(layout_.old_program));
  EXPECT_FALSE(fs::exists(old_folder() / "sensor"));
  EXPECT_EQ(read(layout_.migration / "previous-sensor-metadata/_internal/kestrune-1.4.dist-info/RECORD"), "record");
  EXPECT_FALSE(fs::exists(data_home() / "Kestrune Sensor"));
  EXPECT_EQ(read(layout_.data_folder / "state/events.db"), "events");
  EXPECT_TRUE(update::json_equal(testing::build_info_of(layout_.program), next_build_));
  const fs::path retained = layout_.new_updates / ("worker-" + commit_of(next_build_) + ".exe");
  EXPECT_EQ(read(retained), read(layout_.program));
  EXPECT_EQ(read(layout_.new_updates / "installation.json"),
            json({{"executable", layout_.program.string()}, {"worker", retained.string()}}).dump());
  EXPECT_FALSE(fs::exists(layout_.new_updates / "removed"));
  EXPECT_NE(read(tools_.service()).find(retained.string()), std::string::npos);
  for (const fs::path& folder : {layout_.new_updates, layout_.migration}) {
    const update::State state = load_update_state(folder).value();
    EXPECT_EQ(state.state, "restarting") << folder;
    EXPECT_EQ(state.latest, next_build_["version"].get<std::string>()) << folder;
    ASSERT_TRUE(state.pending) << folder;
    EXPECT_TRUE(state.pending->install_started) << folder;
  }
  EXPECT_EQ(read(layout_.migration / "complete"), "2\n");
  EXPECT_EQ(read(layout_.migration / "old-app-removed"), "removed\n");
  for (const char* mark : {"installer.exe.running", "previous-uninstall.exe.running"}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(layout_.migration / mark))) << mark << " goes with its run";
  }
  EXPECT_EQ(await_lines(root_ / "app-runs", 1), std::vector<std::string>{"--finish-update"});
  EXPECT_FALSE(folder_migration_pending().value());
  EXPECT_TRUE(sensor_migration_task_disabled(next_build_["version"].get<std::string>()).value());
  // The sensor ran in check mode from the older program, in earnest from the new one.
  const auto calls = kestrune::testing::read_lines(root_ / "sensor.jsonl");
  std::vector<json> migrate_calls;
  for (const std::string& line : calls) {
    const json call = json::parse(line);
    if (call["mode"] == "windows-layout-migrate") migrate_calls.push_back(call);
  }
  ASSERT_EQ(migrate_calls.size(), 2u);
  EXPECT_EQ(migrate_calls[0]["argv"].back(), "--check");
  EXPECT_EQ(migrate_calls[0]["argv"][0], (old_folder() / "runtime/kestrune.exe").string());
  EXPECT_EQ(migrate_calls[1]["argv"], json({(layout_.app_folder / "runtime/kestrune.exe").string(),
                                            "windows-layout-migrate"}));
  EXPECT_EQ(migrate_calls[1]["env"]["LOCALAPPDATA"], data_home().string());

  // A further run finds the migration complete and changes nothing.
  ASSERT_EQ(error_of(run_migration_worker(context())), "(succeeded)");
  EXPECT_TRUE(testing::differences(after, whole_tree()).empty());
}

TEST_P(FolderMigrationTest, BadRecordsAndFoldersAreRefusedAndNothingMoves) {
  install_older();
  ASSERT_EQ(error_of(start()), "(succeeded)");
  const fs::path record = layout_.migration / "installation.json";
  const fs::path state_file = layout_.migration / "desktop-update.json";
  const std::string good_record = read(record);
  const std::string good_state = read(state_file);
  const std::string worker = migration_worker().string();
  const std::string old = layout_.old_program.string();
  const std::string name = migration_worker().filename().string();
  const auto record_of = [](const json& value) { return value.dump(); };
  struct Case {
    const char* name;
    std::function<void()> spoil;
    std::string text;
    bool recorded = true;  // the failure is kept in the transaction's state
  };
  const Case cases[] = {
      {"source outside the allowed places",
       [&] { write(record, record_of({{"source_executable", (root_ / "Kestrune/kestrune-desktop").string()}, {"worker", worker}})); },
       std::string(kInvalidSourceLocationText)},
      {"source not a text", [&] { write(record, record_of({{"source_executable", 7}, {"worker", worker}})); },
       std::string(kInvalidSourceText)},
      {"no record", [&] { fs::remove(record); }, std::string(kMissingSourceText)},
      {"worker in the older update folder",
       [&] { write(record, record_of({{"source_executable", old}, {"worker", old_worker().string()}})); },
       std::string(kInvalidWorkerLocationText)},
      {"worker name with 39 digits",
       [&] {
         const fs::path short_name = layout_.migration / ("worker-" + name.substr(8, 39) + ".exe");
         fs::copy_file(migration_worker(), short_name, fs::copy_options::overwrite_existing);
         write(record, record_of({{"source_executable", old}, {"worker", short_name.string()}}));
       },
       std::string(kInvalidWorkerLocationText)},
      {"worker extension in capitals",
       [&] { write(record, record_of({{"source_executable", old}, {"worker", worker.substr(0, worker.size() - 3) + "EXE"}})); },
       std::string(kInvalidWorkerLocationText)},
      {"worker is a link",
       [&] {
         const fs::path linked = layout_.migration / ("worker-" + std::string(40, 'a') + ".exe");
         fs::create_symlink(migration_worker(), linked);
         write(record, record_of({{"source_executable", old}, {"worker", linked.string()}}));
       },
       std::string(kLinkedPathText)},
      {"no pending release", [&] { write(state_file, update::write_state(update::State{})); },
       std::string(kMissingTransactionText)},
      {"release without layout 2",
       [&] {
         update::State state;
         state.pending = pending_for(read(layout_.migration / "installer.exe"), 1);
         write(state_file, update::write_state(state));
       },
       std::string(kNotAuthorizedText)},
      {"migration folder of a foreign owner", [&] { ASSERT_EQ(::chown(layout_.migration.c_str(), 65534, 65534), 0); },
       "Windows could not complete the update directory operation.", false},
  };
  for (const Case& c : cases) {
    c.spoil();
    const std::string text = error_of(run_migration_worker(context()));
    EXPECT_EQ(text, c.text) << c.name;
    testing::keep_evidence("refusals.txt", std::string("worker, ") + c.name + ": " + text + "\n");
    ASSERT_EQ(::chown(layout_.migration.c_str(), 0, 0), 0);
    if (c.recorded) {
      const update::State state = migration_state();
      EXPECT_EQ(state.state, "error") << c.name;
      EXPECT_EQ(state.error.value_or(""), c.text) << c.name;
    } else {
      EXPECT_EQ(read(state_file), good_state) << c.name;
    }
    expect_older_layout_kept(c.name);
    EXPECT_FALSE(fs::exists(layout_.migration / "old-app-removed")) << c.name;
    write(record, good_record);
    write(state_file, good_state);
  }
  EXPECT_TRUE(kestrune::testing::read_lines(root_ / "uninstaller.jsonl").empty());

  // Upper-case digits are a worker name too.
  std::string upper = name;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  upper = "worker-" + upper.substr(7, 40) + ".exe";
  fs::copy_file(migration_worker(), layout_.migration / upper);
  write(record, record_of({{"source_executable", old}, {"worker", (layout_.migration / upper).string()}}));
  EXPECT_EQ(locate_migration_worker(layout_.migration, tools_.host()).value().path, layout_.migration / upper);

  // A link on the way to the migration folder stops every start.
  fs::rename(data_home() / "Kestrune", root_ / "moved");
  fs::create_symlink(root_ / "moved", data_home() / "Kestrune");
  const std::string text = error_of(folder_migration_pending());
  EXPECT_EQ(text, kLinkedPathText);
  testing::keep_evidence("refusals.txt", "pending test, link on the way to the migration folder: " + text + "\n");
}

TEST_P(FolderMigrationTest, FailuresHalfWayAreRecordedAndTheRunAfterARepairCompletes) {
  install_older();
  ASSERT_EQ(error_of(start()), "(succeeded)");
  MigrationContext quick = context();
  quick.lock_wait = 200ms;
  // What the transaction's state says after each failed run.
  const auto keep_state = [&](const std::string& label) {
    const update::State state = migration_state();
    testing::keep_evidence("half-way.txt", label + ": state \"" + state.state + "\", error \"" +
                                               state.error.value_or("") + "\", older program " +
                                               (fs::exists(layout_.old_program) ? "present" : "absent") + "\n");
  };

  // The older windowed program still runs: nothing is touched.
  {
    auto window = open_lock_file(layout_.old_updates, kWindowLock);
    ASSERT_TRUE(window);
    EXPECT_EQ(error_of(run_migration_worker(quick)), kBusyText);
  }
  EXPECT_EQ(migration_state().error.value_or(""), kBusyText);
  expect_older_layout_kept("window open");
  keep_state("the older windowed program still runs");

  // The older program's uninstaller fails: the older program stays usable.
  set_env("KESTRUNE_FAKE_UNINSTALLER_BEHAVIOUR", "exit:2");
  EXPECT_EQ(error_of(run_migration_worker(quick)), kInstallerFailedText);
  update::State state = migration_state();
  EXPECT_EQ(state.state, "error");
  EXPECT_EQ(state.error.value_or(""), kInstallerFailedText);
  EXPECT_TRUE(state.pending->install_started);
  expect_older_layout_kept("uninstaller failed");
  EXPECT_EQ(testing::build_info_of(layout_.old_program), current_build_);
  EXPECT_TRUE(folder_migration_pending().value());
  keep_state("the older program's uninstaller fails");

  // The sensor cannot move its data: the new program is in place, the data where it was.
  set_env("KESTRUNE_FAKE_UNINSTALLER_BEHAVIOUR", "success");
  json scenario = sensor_scenario();
  scenario["windows-layout-migrate"] = {{"exit", 1}};
  write(root_ / "sensor-scenario.json", scenario.dump());
  EXPECT_EQ(error_of(run_migration_worker(quick)), kDataMigrationUnfinishedText);
  EXPECT_EQ(migration_state().error.value_or(""), kDataMigrationUnfinishedText);
  EXPECT_TRUE(update::json_equal(testing::build_info_of(layout_.program), next_build_));
  EXPECT_EQ(read(data_home() / "Kestrune Sensor/sensor.yaml"), "api_key_file: key\n");
  EXPECT_EQ(read(layout_.old_updates / "removed"), "layout migration\n");
  EXPECT_FALSE(fs::exists(layout_.migration / "complete"));
  keep_state("the sensor cannot move its data");

  // Once the sensor can, the next run finishes without installing again.
  write(root_ / "sensor-scenario.json", sensor_scenario().dump());
  EXPECT_EQ(error_of(run_migration_worker(quick)), "(succeeded)");
  EXPECT_EQ(kestrune::testing::read_lines(root_ / "installer.jsonl").size(), 1u);
  EXPECT_EQ(kestrune::testing::read_lines(root_ / "uninstaller.jsonl").size(), 2u);
  EXPECT_EQ(migration_state().state, "restarting");
  EXPECT_EQ(read(layout_.data_folder / "sensor.yaml"), "api_key_file: key\n");
  await_lines(root_ / "app-runs", 1);
}

// Once the older program's uninstaller has removed it, a failure of what follows in the
// removal (its metadata kept, its folder proven clear) still leaves the account a
// program: the new one is installed, the failure recorded, and the run after the repair
// completes without installing again.
TEST_P(FolderMigrationTest, AFailureAfterTheUninstallerRanLeavesTheNewProgramInPlace) {
  const fs::path sensor = old_folder() / "sensor";
  struct Case {
    const char* name;
    std::string behaviour;  // the uninstaller's
    std::function<void()> prepare;
    std::function<void()> repair;
    std::string text;
  };
  const Case cases[] = {
      {"a metadata backup of an earlier migration", "success",
       [&] { fs::create_directories(layout_.migration / "previous-sensor-metadata"); },
       [&] { fs::remove_all(layout_.migration / "previous-sensor-metadata"); }, std::string(kMetadataBackupExistsText)},
      {"the uninstaller leaves a sensor file", "keep-sensor-file", [] {}, [&] { fs::remove(sensor / "kestrune.exe"); },
       std::string(kPreviousHasFilesText)},
      {"the uninstaller leaves itself", "keep-uninstaller", [] {}, [&] { fs::remove(old_folder() / "uninstall.exe"); },
       std::string(kPreviousLockedText)},
  };
  MigrationContext quick = context();
  quick.lock_wait = 200ms;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh account: no folders, no scheduled task.
    fs::remove_all(data_home());
    fs::remove_all(tools_.unit_folder);
    fs::remove_all(tools_.state);
    fs::create_directories(tools_.state);
    for (const char* log : {"installer.jsonl", "uninstaller.jsonl", "worker-runs", "app-runs"}) fs::remove(root_ / log);
    install_older();
    write(sensor / "kestrune.exe", "sensor");
    write(sensor / "_internal/kestrune-1.4.dist-info/RECORD", "record");
    ASSERT_EQ(error_of(start()), "(succeeded)");
    await_lines(root_ / "worker-runs", 1);
    c.prepare();
    set_env("KESTRUNE_FAKE_UNINSTALLER_BEHAVIOUR", c.behaviour);

    EXPECT_EQ(error_of(run_migration_worker(quick)), c.text);
    EXPECT_FALSE(fs::exists(layout_.old_program));
    EXPECT_TRUE(fs::exists(layout_.program)) << "no program is left";
    if (fs::exists(layout_.program)) {
      EXPECT_TRUE(update::json_equal(testing::build_info_of(layout_.program), next_build_));
    }
    const update::State state = migration_state();
    EXPECT_EQ(state.state, "error");
    EXPECT_EQ(state.error.value_or(""), c.text);
    EXPECT_FALSE(fs::exists(layout_.migration / "old-app-removed"));
    EXPECT_TRUE(folder_migration_pending().value());
    testing::keep_evidence("after-the-uninstaller.txt", std::string(c.name) + ": error \"" +
                                                            state.error.value_or("") + "\", new program " +
                                                            (fs::exists(layout_.program) ? "present" : "absent") + "\n");

    c.repair();
    set_env("KESTRUNE_FAKE_UNINSTALLER_BEHAVIOUR", "success");
    EXPECT_EQ(error_of(run_migration_worker(quick)), "(succeeded)");
    EXPECT_EQ(read(layout_.migration / "complete"), "2\n");
    EXPECT_EQ(read(layout_.migration / "previous-sensor-metadata/_internal/kestrune-1.4.dist-info/RECORD"), "record");
    EXPECT_FALSE(fs::exists(sensor));
    EXPECT_EQ(kestrune::testing::read_lines(root_ / "installer.jsonl").size(), 1u) << "installed once";
    if (fs::exists(layout_.migration / "complete")) await_lines(root_ / "app-runs", 1);
  }
}

TEST_P(FolderMigrationTest, TheStartRefusesWhatItCannotMigrateAndCopiesNothing) {
  install_older();
  const fs::path installer = layout_.old_updates / "installer.exe";
  const std::string installer_bytes = read(installer);
  struct Case {
    const char* name;
    std::function<void()> spoil;
    std::function<void()> repair;
    std::string text;
    std::optional<fs::path> program;  // the older program when not set
  };
  const auto nothing = [] {};
  const Case cases[] = {
      {"program outside the local data folder", nothing, nothing, std::string(kNotStandardInstallText),
       root_ / "Kestrune/kestrune-desktop"},
      {"program under another name", nothing, nothing, std::string(kNotStandardInstallText),
       data_home() / "Kestrune/Kestrune-Desktop"},
      {"both data locations", [&] { fs::create_directories(layout_.data_folder); },
       [&] { fs::remove_all(layout_.data_folder); }, std::string(kBothDataLocationsText), std::nullopt},
      {"new application folder present", [&] { fs::create_directories(layout_.app_folder); },
       [&] { fs::remove_all(layout_.app_folder); }, std::string(kAppFolderExistsText), std::nullopt},
      {"already complete", [&] { write(private_folder(layout_.migration) / "complete", "2\n"); },
       [&] { fs::remove(layout_.migration / "complete"); }, std::string(kAlreadyCompleteText), std::nullopt},
      {"migration lock held", nothing, nothing, std::string(kBusyText), std::nullopt},
      {"program changed since staging",
       [&] { script_program(layout_.old_program, next_build_, root_ / "old-app-runs"); },
       [&] { script_program(layout_.old_program, current_build_, root_ / "old-app-runs"); },
       std::string(kAppChangedText), std::nullopt},
      {"sensor refuses the check",
       [&] {
         json scenario = sensor_scenario();
         scenario["windows-layout-migrate --check"] = {{"exit", 4}};
         write(root_ / "sensor-scenario.json", scenario.dump());
       },
       [&] { write(root_ / "sensor-scenario.json", sensor_scenario().dump()); }, std::string(kCheckRefusedText), std::nullopt},
      {"installer changed since staging",
       [&] {
         std::string bytes = installer_bytes;
         bytes[bytes.size() / 2] ^= 1;
         write(installer, bytes);
       },
       [&] { write(installer, installer_bytes); }, update::kDownloadFailedText, std::nullopt},
      {"another migration pending",
       [&] {
         update::State other;
         other.pending = update::Pending{};
         other.pending->release.version = "2026.2.1";
         write(private_folder(layout_.migration) / "desktop-update.json", update::write_state(other));
       },
       [&] { fs::remove(layout_.migration / "desktop-update.json"); }, std::string(kOtherMigrationText), std::nullopt},
  };
  for (const Case& c : cases) {
    c.spoil();
    const fs::path program = c.program.value_or(layout_.old_program);
    Status started;
    if (std::string_view(c.name) == "migration lock held") {
      fs::create_directories(layout_.migration);
      ::chmod(layout_.migration.c_str(), 0700);
      auto held = open_lock_file(layout_.migration, kUpdaterLock);
      ASSERT_TRUE(held);
      started = start_folder_migration(layout_.old_updates, program, old_worker(), context());
    } else {
      started = start_folder_migration(layout_.old_updates, program, old_worker(), context());
    }
    EXPECT_EQ(error_of(started), c.text) << c.name;
    testing::keep_evidence("refusals.txt", std::string("start, ") + c.name + ": " + error_of(started) + "\n");
    c.repair();
    for (const char* copy : {"installer.exe", "previous-uninstall.exe", "installation.json", "desktop-update.json"}) {
      EXPECT_FALSE(fs::exists(layout_.migration / copy)) << c.name << ": " << copy;
    }
    EXPECT_FALSE(fs::exists(migration_worker())) << c.name;
    expect_older_layout_kept(c.name);
  }
  EXPECT_FALSE(fs::exists(root_ / "worker-runs"));
  EXPECT_EQ(error_of(start_folder_migration(layout_.old_updates, layout_.old_program, "/", context())),
            kInvalidRetainedWorkerText);
  // A start after failed ones replaces what they left.
  EXPECT_EQ(error_of(start()), "(succeeded)");
  EXPECT_EQ(await_lines(root_ / "worker-runs", 1), std::vector<std::string>{"--update-worker"});
}

TEST_P(FolderMigrationTest, ResumingHandsTheTransactionBackToItsWorker) {
  EXPECT_FALSE(folder_migration_pending().value());
  install_older();
  ASSERT_EQ(error_of(start()), "(succeeded)");
  await_lines(root_ / "worker-runs", 1);
  EXPECT_TRUE(folder_migration_pending().value());

  // A windowed start of the older program: the window is to be reopened afterwards.
  EXPECT_TRUE(resume_folder_migration(true, context()).value());
  EXPECT_EQ(await_lines(root_ / "worker-runs", 2).size(), 2u);
  EXPECT_TRUE(migration_state().pending->reopen_window);
  EXPECT_TRUE(resume_folder_migration(false, context()).value());
  EXPECT_TRUE(migration_state().pending->reopen_window);

  // The installer has run, the new program is newer than the worker: a windowed start
  // of the new program makes a copy of it the worker.
  EXPECT_EQ(run_worker_process(15), 128u + SIGKILL);
  MigrationContext from_new = context();
  from_new.running_program = layout_.program;
  EXPECT_TRUE(resume_folder_migration(true, from_new).value());
  const fs::path refreshed = layout_.migration / ("worker-" + commit_of(next_build_) + ".exe");
  EXPECT_EQ(read(refreshed), read(layout_.program));
  EXPECT_EQ(read(layout_.migration / "installation.json"),
            json({{"source_executable", layout_.old_program.string()}, {"worker", refreshed.string()}}).dump());
  EXPECT_EQ(await_lines(root_ / "app-runs", 1), std::vector<std::string>{"--update-worker"});

  EXPECT_EQ(run_worker_process(), 0u);
  EXPECT_FALSE(folder_migration_pending().value());
  EXPECT_FALSE(resume_folder_migration(true, context()).value());
}

// The processes that run the program at `path`: started from that file, or from a checked
// copy of it under its name (a process that has ended runs nothing).
std::vector<pid_t> processes_running(const fs::path& path) {
  std::vector<pid_t> pids;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename().string();
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code error;
    if (fs::read_symlink(entry.path() / "exe", error) == path) {
      pids.push_back(static_cast<pid_t>(std::stol(pid)));
      continue;
    }
    std::ifstream cmdline(entry.path() / "cmdline", std::ios::binary);
    std::string name;
    if (std::getline(cmdline, name, '\0') && fs::path(name) == path) pids.push_back(static_cast<pid_t>(std::stol(pid)));
  }
  return pids;
}

// Waits until no process runs the program (a started worker ends by itself): waits for
// the end of each one that runs it, then looks again, since one may have started another.
void await_end_of(const fs::path& path) {
  const auto give_up = std::chrono::steady_clock::now() + 600s;
  for (auto running = processes_running(path); !running.empty(); running = processes_running(path)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    for (const pid_t pid : running) kestrune::testing::wait_until_gone(pid, left);
  }
  EXPECT_EQ(processes_running(path), std::vector<pid_t>{}) << path;
}

// The whole program as the migration worker, killed after each of its steps in turn;
// the next run, by the scheduled task (`--update-worker`) or by the next start
// (`--resume-migration`), converges to the same folders, files and records as a run
// that was never interrupted.
class MigrationCrashTest : public FolderMigrationBase, public ::testing::WithParamInterface<std::pair<int, int>> {
 protected:
  // The migration worker copy, the program itself, in one of its process modes.
  std::uint32_t run_program(const std::string& mode, std::optional<int> stop_after = std::nullopt) {
    os::SpawnOptions options;
    options.program = migration_worker().string();
    options.args = {mode};
    options.stdout_mode = os::Stdio::Null;
    options.set_env = program_env();
    if (stop_after) options.set_env.emplace_back("KESTRUNE_TEST_MIGRATION_STOP_AFTER", std::to_string(*stop_after));
    auto child = os::spawn(options);
    EXPECT_TRUE(child) << child.error();
    return child ? os::wait_exit(*child).value_or(999) : 999;
  }

  // `--resume-migration` starts the worker and ends; the worker's last act is the start
  // of the new program, which appends to `app-runs`.
  void resume_and_await(std::size_t app_runs) {
    EXPECT_EQ(run_program("--resume-migration"), 0u);
    await_end_of(migration_worker());
    EXPECT_EQ(await_lines(root_ / "app-runs", app_runs).size(), app_runs);
  }
};

TEST_P(MigrationCrashTest, ARerunAfterAKillConvergesToTheUninterruptedResult) {
  const auto [first, last] = GetParam();
  const std::string evidence = "crash-steps-" + std::to_string(first) + "-" + std::to_string(last) + "/";
  const auto keep_tree = [&](const std::string& name, const Tree& tree) {
    testing::keep_evidence(evidence + name, testing::listing(tree) + testing::records(tree));
  };
  install_older(2, true);
  keep_tree("a-before-the-start.txt", whole_tree());
  // The worker that the start launches stops after its first step, which changes
  // nothing: what remains is the state just after the start.
  for (const auto& [name, value] : program_env()) set_env(name, value);
  set_env("KESTRUNE_TEST_MIGRATION_STOP_AFTER", "1");
  ASSERT_EQ(error_of(start()), "(succeeded)");
  ::unsetenv("KESTRUNE_TEST_MIGRATION_STOP_AFTER");
  await_end_of(migration_worker());
  const fs::path pristine = root_ / "pristine";
  snapshot(pristine);
  keep_tree("a-after-the-start.txt", whole_tree());

  std::size_t app_runs = 1;
  resume_and_await(app_runs);
  ASSERT_TRUE(fs::exists(layout_.migration / "complete"));
  const Tree uninterrupted = whole_tree();
  keep_tree("b-uninterrupted.txt", uninterrupted);

  for (int step = first; step <= last; ++step) {
    restore(pristine);
    EXPECT_EQ(run_program("--update-worker", step), 128u + SIGKILL) << "step " << step;
    // The new program is started by the run that gets past step 26 and, once the
    // migration is complete, by the ordinary update worker that `--update-worker` runs.
    app_runs += (step == 27 ? 1 : 0) + 1;
    if (step % 2 == 0 && step < 26) {
      resume_and_await(app_runs);
    } else {
      EXPECT_EQ(run_program("--update-worker"), 0u) << "step " << step;
      EXPECT_EQ(await_lines(root_ / "app-runs", app_runs).size(), app_runs) << "step " << step;
    }
    const Tree rerun = whole_tree();
    EXPECT_EQ(testing::differences(uninterrupted, rerun), std::vector<std::string>{}) << "killed after step " << step;
    keep_tree("c-rerun-after-kill-at-step-" + std::string(step < 10 ? "0" : "") + std::to_string(step) + ".txt", rerun);
  }
}

INSTANTIATE_TEST_SUITE_P(Steps, MigrationCrashTest,
                         // Later kills cost more (the killed run got further), so later chunks are shorter.
                         ::testing::Values(std::pair{1, 3}, std::pair{4, 6}, std::pair{7, 9}, std::pair{10, 11},
                                           std::pair{12, 13}, std::pair{14, 15}, std::pair{16, 17},
                                           std::pair{18, 19}, std::pair{20, 21}, std::pair{22, 23},
                                           std::pair{24, 25}, std::pair{26, 27}),
                         [](const auto& info) {
                           return "Steps" + std::to_string(info.param.first) + "To" + std::to_string(info.param.second);
                         });

}  // namespace
}  // namespace kestrune::install
