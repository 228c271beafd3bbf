// The automatic update with real processes: program v1 installed by the fake installer
// into a private app folder, v2 offered by the local HTTPS release server (made with
// make-release, signed with sign-program), the update worker fired from its unit file
// by the stand-in scheduler, and the finishing instance of the newly installed program.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "install/migration/migration_records.h"
#include "install/script/limits_test_support.h"
#include "update/installer_file.h"
#include "update_flow_fixture.h"

namespace kestrune::install {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::kBuild;
using testing::kFakes;
namespace fs = std::filesystem;

using testing::UpdateFlow;

// Where the worker was killed, and what the next scheduled run found.
TEST_F(UpdateFlow, AWorkerKilledDuringTheInstallerIsFinishedByTheNextScheduledRun) {
  install_v1();
  publish_v2("gate");
  const update::State held = kill_worker_mid_install();
  // A scheduled run while the installer still runs: contention, nothing recorded.
  EXPECT_EQ(fire(), 1);
  EXPECT_EQ(load_update_state(update_dir_).value(), held);

  write(root_ / "gate", "open");
  wait_gone(installer_pids().at(0));
  EXPECT_EQ(fire(), 0);
  expect_v2_finished(1);
}

TEST_F(UpdateFlow, AWorkerKilledAfterSavingRestartingIsFinishedByTheNextScheduledRun) {
  ASSERT_NO_FATAL_FAILURE(installed_and_restarting(false));
  EXPECT_EQ(fire(), 0);
  expect_v2_finished(1);
}

// A folder migration that ended with the sensor's scheduled task disabled: the finishing
// instance of the migrated version leaves the sensor alone. The sensor here runs another
// version, so a hand-off would fail the finishing step.
TEST_F(UpdateFlow, AMigrationThatDisabledTheSensorTaskSkipsTheHandOff) {
  ASSERT_NO_FATAL_FAILURE(installed_and_restarting(true));
  write(root_ / "scenario.json",
        json{{"desktop-bridge",
              {{"status",
                {{"reply",
                  {{"ok", true},
                   {"data", {{"enrolled", false}, {"running", true}, {"service_version", "0.0.1"}}}}}}}}}}
            .dump());
  const fs::path migration = private_folder(data_home() / "Kestrune/migration");
  update::State migrated;
  migrated.state = "idle";
  migrated.latest = next_build_["version"];
  ASSERT_TRUE(save_update_state(migration, migrated));
  write(migration / kSensorMigrationFile, json{{"complete", true}, {"task", {{"state", "Disabled"}}}}.dump());
  write(migration / kCompleteFile, "2\n");

  EXPECT_EQ(fire(), 0);
  expect_v2_finished(1);
  EXPECT_FALSE(load_update_state(update_dir_).value().error);
  // Nor is the window reopened: only the finishing instance ran the new program.
  EXPECT_TRUE(installed_processes().empty());
}

TEST_F(UpdateFlow, AWorkerKilledWithItsInstallerBeforeAnythingWasInstalledRunsItOnceMore) {
  install_v1();
  publish_v2("gate");
  const pid_t worker = stage_and_hold_installer();
  ASSERT_GT(worker, 0);
  // Killed with its installer before anything was installed: what a worker leaves
  // that ends right after saving `installing`.
  ::kill(worker, SIGKILL);
  ::kill(installer_pids().at(0), SIGKILL);
  wait_gone(worker);
  wait_gone(installer_pids().at(0));
  write(root_ / "gate", "open");
  EXPECT_TRUE(update::json_equal(build_info_of(app_ / kAppFileName), current_build_));
  EXPECT_EQ(fire(), 0);
  expect_v2_finished(2);  // the first run never installed anything
}

// The installer's keeper killed while the installer runs, which goes on and completes:
// the run mark it held stays behind, no run holds it, and it goes with the installer
// once the next scheduled run has finished the update.
TEST_F(UpdateFlow, ARunMarkLeftByAKilledKeeperGoesWithTheInstaller) {
  install_v1();
  publish_v2("gate");
  const pid_t worker = stage_and_hold_installer();
  ASSERT_GT(worker, 0);
  const pid_t installer = installer_pids().at(0);
  const std::string stat = kestrune::testing::read_file("/proc/" + std::to_string(installer) + "/stat");
  const pid_t keeper = std::stoi(stat.substr(stat.rfind(')') + 4));
  ASSERT_GT(keeper, 1);
  ::kill(keeper, SIGKILL);
  write(root_ / "gate", "open");
  wait_gone(installer);
  wait_gone(worker);
  ASSERT_TRUE(fs::exists(update_dir_ / kInstallerMark)) << "left by the killed keeper";
  EXPECT_EQ(fire(), 0);
  expect_v2_finished(1);
}

TEST_F(UpdateFlow, RemovedMarkerOrAnOpenWindowStopTheWorker) {
  install_v1();
  publish_v2("success");
  // A window of this installation holds window.lock for its life.
  std::optional<LockFile> window = *open_lock_file(update_dir_, kWindowLock);
  ::setenv("KESTRUNE_TEST_WINDOW_WAIT_MS", "1500", 1);
  EXPECT_EQ(run(app_ / kAppFileName, "--background-update"), 0);
  const update::State staged = load_update_state(update_dir_).value();
  ASSERT_TRUE(staged.pending);
  wait_gone(worker_pid());
  // The worker that pass started gave up behind the window, and so does a scheduled one.
  EXPECT_EQ(fire(), 1);
  EXPECT_EQ(load_update_state(update_dir_).value(), staged);
  EXPECT_TRUE(installer_pids().empty());
  window.reset();
  ::unsetenv("KESTRUNE_TEST_WINDOW_WAIT_MS");

  write(update_dir_ / kRemovedFile, "removed\n");
  EXPECT_EQ(fire(), 0);
  EXPECT_EQ(load_update_state(update_dir_).value(), staged);
  EXPECT_TRUE(installer_pids().empty());
}

// A retained installer refused before it ran: the worker drops the pending release
// with it (its failure stays in the state, the file goes), and the next release check,
// not held back by the one that staged it, stages the release afresh and the update
// installs, as "Reopen Kestrune to retry" promises.
class DamagedInstaller : public UpdateFlow, public ::testing::WithParamInterface<std::string> {};

TEST_P(DamagedInstaller, IsDroppedAndTheReleaseIsStagedAgainAndInstalled) {
  install_v1();
  publish_v2("success");
  ASSERT_TRUE(stage_behind_a_window().pending);

  const fs::path installer = update_dir_ / kInstallerFile;
  const std::string& damage = GetParam();
  std::string failure(kInstallerUnavailableText);
  if (damage == "deleted") {
    fs::remove(installer);
  } else if (damage == "linked") {
    fs::create_hard_link(installer, root_ / "second-link");
  } else if (damage == "folder") {
    fs::remove(installer);
    fs::create_directories(installer / "inside");
  } else if (damage == "fifo") {
    fs::remove(installer);
    ASSERT_EQ(::mkfifo(installer.c_str(), 0600), 0);
  } else if (damage == "symlink") {
    fs::rename(installer, root_ / "elsewhere");
    fs::create_symlink(root_ / "elsewhere", installer);
  } else if (damage == "not-runnable") {
    fs::permissions(installer, fs::perms(0444));
  } else if (damage == "changed") {
    std::string bytes = read(installer);
    bytes[bytes.size() / 2] ^= 1;
    write(installer, bytes);
    failure = update::kDownloadFailedText;
  } else {
    // A release whose installer carries no program signature.
    const std::string bytes = "#!/bin/sh\nexit 0\n";
    write(installer, bytes);
    update::State state = load_update_state(update_dir_).value();
    state.pending = pending_for(bytes, next_build_);
    ASSERT_TRUE(save_update_state(update_dir_, state));
    failure = kSignatureRefusedText;
  }

  EXPECT_EQ(fire(), 1);
  const update::State dropped = load_update_state(update_dir_).value();
  EXPECT_EQ(dropped.state, "error");
  EXPECT_EQ(dropped.error.value_or(""), failure);
  EXPECT_FALSE(dropped.pending);
  EXPECT_FALSE(fs::exists(fs::symlink_status(installer)));
  EXPECT_TRUE(installer_pids().empty());

  EXPECT_EQ(run(app_ / kAppFileName, "--background-update"), 0);
  expect_v2_finished(1);
}

// Scheduled workers under limits of processes and descriptors, with an installation
// started once already (so a program that cannot report its build sends the worker on
// to the installer's checks): a step that cannot run fails the run, which never
// crashes, refuses the installer or drops the release. Then a worker under a limit of
// address space that the program's libraries fit in, and the next run installs.
TEST_F(UpdateFlow, AWorkerUnderResourceLimitsNeverCrashesNorDropsTheRelease) {
  if (!testing::limited_runs_possible()) GTEST_SKIP() << "limited runs need root to switch to a test account";
  install_v1();
  publish_v2("success");
  ASSERT_TRUE(stage_behind_a_window().pending);
  update::State state = load_update_state(update_dir_).value();
  state.pending->install_started = true;
  ASSERT_TRUE(save_update_state(update_dir_, state));
  const fs::path worker = read_installation_record(update_dir_).value().worker;
  const std::string started = "'" + worker.string() + "' --update-worker";

  // Limits under which no installation can be carried through.
  const testing::Limit limits[] = {
      {"nproc", 1},  {"nproc", 2}, {"nproc", 3},  {"nproc", 4},  {"nproc", 5},
      {"nofile", 8}, {"nofile", 9}, {"nofile", 10}, {"nofile", 11}, {"nofile", 12},
  };
  int crashes = 0;
  int refusals = 0;
  int drops = 0;
  for (const testing::Limit& limit : limits) {
    // The run is the test account's, on its own files, as a limited account's would be.
    testing::give_to_limited_account(root_);
    const int code = testing::ended_with(std::system(testing::limited_command(limit, started).c_str()));
    ASSERT_EQ(std::system(("chown -hR 0:0 '" + root_.string() + "'").c_str()), 0);
    auto after = load_update_state(update_dir_);
    SCOPED_TRACE(testing::describe(limit) + ": exit " + std::to_string(code) + ", " +
                 (after ? after->state + " " + after->error.value_or("") : after.error()));
    ASSERT_TRUE(after) << "the state stays readable";
    EXPECT_EQ(code, 1) << "the worker ends with its own failure, never by a signal";
    crashes += code > 128 ? 1 : 0;
    refusals += after->error == std::string(kSignatureRefusedText) ? 1 : 0;
    drops += after->pending && fs::exists(update_dir_ / kInstallerFile) ? 0 : 1;
    EXPECT_TRUE(after->pending) << "the release is kept";
    EXPECT_TRUE(fs::exists(update_dir_ / kInstallerFile)) << "the installer is kept";
    EXPECT_TRUE(installer_pids().empty()) << "nothing was installed under the limit";
  }
  EXPECT_EQ(crashes, 0);
  EXPECT_EQ(refusals, 0);
  EXPECT_EQ(drops, 0);

  // The libraries fit in 400,000 KiB; the web engine's own allocator did not.
  const int code = testing::ended_with(std::system(("prlimit --as=409600000 -- " + started).c_str()));
  EXPECT_TRUE(code == 0 || code == 1) << "exit " << code;
  if (load_update_state(update_dir_).value().state != "restarting") {
    EXPECT_EQ(fire(), 0);
  }
  expect_v2_finished(1);
}

INSTANTIATE_TEST_SUITE_P(Kinds, DamagedInstaller,
                         ::testing::Values("deleted", "linked", "folder", "fifo", "symlink", "not-runnable", "changed",
                                           "unsigned"));

}  // namespace
}  // namespace kestrune::install
