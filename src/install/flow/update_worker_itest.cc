// The update worker over a real installed build, a staged installer packed by the
// fake installer around the later build, and programs that record how they were started.
#include "install/flow/update_worker.h"

#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "install/flow/installer_test_support.h"
#include "install/migration/folder_migration.h"
#include "install/storage/locks.h"
#include "install/migration/migration_test_support.h"
#include "install/service/update_service.h"
#include "install/service/update_state.h"
#include "update/release.h"

namespace kestrune::install {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::error_of;
using testing::kBuild;
using testing::kFakes;
namespace fs = std::filesystem;

using testing::kWorkerName;
using WorkerTest = testing::UpdateFlowTest;

TEST_F(WorkerTest, InstallsTheStagedReleaseOnceAndStartsTheFinishingInstance) {
  const fs::path program = install_current();
  write_record(program, recording_program(update_dir_ / kWorkerName));
  stage_next();

  ASSERT_TRUE(run_update_worker_in(update_dir_, settings()));
  EXPECT_EQ(installer_runs(), 1u);
  EXPECT_TRUE(update::json_equal(build_info_of(program), next_build_));
  update::State state = saved_state();
  EXPECT_EQ(state.state, "restarting");
  ASSERT_TRUE(state.pending);
  EXPECT_TRUE(state.pending->install_started);
  EXPECT_TRUE(fs::exists(update_dir_ / kInstallerFile)) << "finishing removes it, not the worker";

  // A worker stopped after the installer ran leaves `installing`: the next run sees the
  // release installed and does not run the installer again.
  state.state = "installing";
  save(state);
  ASSERT_TRUE(run_update_worker_in(update_dir_, settings()));
  EXPECT_EQ(installer_runs(), 1u);
  EXPECT_EQ(saved_state().state, "restarting");
}

TEST_F(WorkerTest, RunsThatEndWithoutInstalling) {
  // Signing is slow: every case starts from the same signed set-up.
  const fs::path program = install_current();
  const fs::path recording_app = recording_program(root_ / "recording-app" / kAppFileName);
  ::chmod(recording_app.parent_path().c_str(), 0700);
  const fs::path worker = recording_program(update_dir_ / kWorkerName);
  write_record(program, worker);
  stage_next();
  const fs::path snapshot = root_ / "snapshot";
  fs::copy(update_dir_, snapshot, fs::copy_options::recursive);

  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string outcome;   // "(succeeded)" or the failure text
    bool state_unchanged;  // else the failure is recorded as the state's error
    std::vector<std::string> starts;
  };
  std::optional<LockFile> held;
  const auto tamper = [&](auto change) {
    update::State state = saved_state();
    change(state.pending->release);
    save(state);
  };
  const Case cases[] = {
      {"removed marker", [&] { write(update_dir_ / kRemovedFile, "removed\n"); }, "(succeeded)", true, {}},
      {"nothing pending",
       [&] {
         write_record(recording_app, worker);
         save(update::State{});
       },
       "(succeeded)", true, {"kestrune-desktop --background-update"}},
      {"a windowed program holds window.lock", [&] { held = *open_lock_file(update_dir_, kWindowLock); },
       std::string(kBusyText), true, {}},
      {"a sensor request holds operation.lock", [&] { held = *open_lock_file(update_dir_, kOperationLock); },
       std::string(kBusyText), true, {}},
      {"stored release metadata changed",
       [&] { tamper([](update::Release& r) { r.metadata[4] = r.metadata[4] == 'A' ? 'B' : 'A'; }); },
       update::kInvalidReleaseText, false, {}},
      {"installer replaced", [&] { write(update_dir_ / kInstallerFile, "other bytes"); },
       std::string(update::kDownloadFailedText), false, {}},
  };
  for (const Case& c : cases) {
    held.reset();
    fs::remove_all(update_dir_);
    fs::copy(snapshot, update_dir_, fs::copy_options::recursive);
    ::chmod(update_dir_.c_str(), 0700);
    fs::remove(started_record_);
    c.prepare();
    const update::State before = saved_state();

    EXPECT_EQ(error_of(run_update_worker_in(update_dir_, settings())), c.outcome) << c.name;
    const update::State after = saved_state();
    if (c.state_unchanged) {
      EXPECT_EQ(after, before) << c.name;
    } else {
      EXPECT_EQ(after.state, "error") << c.name;
      EXPECT_EQ(after.error.value_or(""), c.outcome) << c.name;
      ASSERT_TRUE(after.pending) << c.name;
      EXPECT_EQ(after.pending->release, before.pending->release) << c.name;
    }
    EXPECT_EQ(installer_runs(), 0u) << c.name;
    EXPECT_EQ(starts(c.starts.size()), c.starts) << c.name;
    EXPECT_TRUE(update::json_equal(build_info_of(program), current_build_)) << c.name;
  }
}

TEST_F(WorkerTest, StaleTemporaryFilesGoAtTheNextRun) {
  write(update_dir_ / ".tmpAb3xYz", "half a state file");
  write(update_dir_ / ".tmp-not-ours-too-long", "kept");
  fs::create_directory(update_dir_ / ".tmpFolde");
  write(update_dir_ / kRemovedFile, "removed\n");
  ASSERT_TRUE(run_update_worker_in(update_dir_, settings()));
  EXPECT_FALSE(fs::exists(update_dir_ / ".tmpAb3xYz"));
  EXPECT_TRUE(fs::exists(update_dir_ / ".tmp-not-ours-too-long"));
  EXPECT_TRUE(fs::is_directory(update_dir_ / ".tmpFolde"));
}

TEST_F(WorkerTest, StartingTheWorkerChecksItsCopyAndTheLayout) {
  const fs::path worker = recording_program(update_dir_ / kWorkerName);
  write_record(recording_program(app_ / kAppFileName), worker);

  ASSERT_TRUE(start_update_worker(update_dir_, settings())) << "nothing pending";
  update::State state = stage_next();
  ASSERT_TRUE(start_update_worker(update_dir_, settings())) << "pending, current layout";
  EXPECT_EQ(starts(2), (std::vector<std::string>{std::string(kWorkerName) + " --update-worker",
                                                  std::string(kWorkerName) + " --update-worker"}));

  state.pending->release.metadata[4] = state.pending->release.metadata[4] == 'A' ? 'B' : 'A';
  save(state);
  EXPECT_EQ(error_of(start_update_worker(update_dir_, settings())), update::kInvalidReleaseText);

  write(worker, "#!/bin/sh\nexit 0\n");
  EXPECT_EQ(error_of(start_update_worker(update_dir_, settings())), testing::refused("signature"));
  EXPECT_EQ(starts(2).size(), 2u);
}

// The older layout's installation staged a release: one of the earlier layout goes to
// the ordinary worker, one of the current layout to the folder migration (its record,
// its worker copy, its scheduled task); neither installs anything.
class WorkerHandOverTest : public testing::MigrationTest {
 protected:
  WorkerSettings settings() const {
    WorkerSettings settings;
    settings.key_text = release_key_.key_text();
    settings.release_base = update::testing::kBase;
    settings.host = tools_.host();
    return settings;
  }
};

TEST_F(WorkerHandOverTest, AReleaseOfTheCurrentLayoutInTheEarlierFolderStartsTheFolderMigration) {
  for (const std::uint64_t layout : {1u, 2u}) {
    SCOPED_TRACE("layout " + std::to_string(layout));
    fs::remove_all(data_home());
    fs::remove(root_ / "worker-runs");
    install_older(layout);
    const fs::path installer = layout_.old_updates / kInstallerFile;
    const std::string staged = read(installer);

    ASSERT_EQ(error_of(start_update_worker(layout_.old_updates, settings())), "(succeeded)");
    // Exactly one worker starts: the migration's copy, or the retained worker itself.
    EXPECT_EQ(kestrune::testing::wait_for_lines(root_ / "worker-runs", 1), std::vector<std::string>{"--update-worker"});
    const bool migrating = layout == 2;
    EXPECT_EQ(folder_migration_pending().value(), migrating);
    EXPECT_EQ(fs::exists(migration_worker()), migrating);
    EXPECT_EQ(read(layout_.migration / kMigrationInstallerFile), migrating ? staged : "");
    EXPECT_EQ(read(tools_.service()).find(migration_worker().string()) != std::string::npos, migrating);

    // Nothing installed: the older program, its data and its staged release stay.
    EXPECT_TRUE(update::json_equal(testing::build_info_of(layout_.old_program), current_build_));
    EXPECT_EQ(read(installer), staged);
    EXPECT_TRUE(fs::exists(data_home() / "Kestrune Sensor/sensor.yaml"));
    EXPECT_FALSE(fs::exists(layout_.app_folder));
    EXPECT_FALSE(fs::exists(root_ / "installer.jsonl"));
    EXPECT_FALSE(fs::exists(root_ / "app-runs"));
  }
}

}  // namespace
}  // namespace kestrune::install
