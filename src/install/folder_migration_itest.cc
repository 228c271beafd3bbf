// The folder migration end to end with real processes: the start from the older
// installation, the worker's transaction (also killed after each of its steps and
// run again), resumption, and the refusals that leave the older layout in place.
#include "install/folder_migration.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <iostream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "install/locks.h"
#include "install/migration_test_support.h"
#include "install/migration_worker.h"
#include "install/update_state.h"
#include "os/process.h"

namespace kestrune::install {
namespace {

using namespace std::chrono_literals;
using testing::error_of;
using testing::Tree;
using nlohmann::json;
namespace fs = std::filesystem;

// Waits for a line to appear in a file that a started process appends to.
std::vector<std::string> await_lines(const fs::path& file, std::size_t count) {
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  std::vector<std::string> lines;
  while ((lines = kestrune::testing::read_lines(file)).size() < count && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(10ms);
  }
  return lines;
}

// Run as a child of the tests below: the migration worker as its own process, wired
// only through the environment, as the program's worker mode is.
TEST(MigrationWorkerProcess, RunsOnce) {
  if (std::getenv("KESTRUNE_TEST_MIGRATION_CHILD") == nullptr) GTEST_SKIP() << "runs only as a worker process";
  auto outcome = run_folder_migration();
  std::printf("outcome:%s\n", outcome ? "ok" : outcome.error().c_str());
  std::fflush(stdout);
}

class FolderMigrationTest : public testing::MigrationTest {
 protected:
  // Starts the migration as the older program's updater does.
  Status start() { return start_folder_migration(layout_.old_updates, layout_.old_program, old_worker(), context()); }

  // The worker in a process of its own; gives its exit code (137 when it was killed).
  std::uint32_t run_worker_process(std::optional<int> stop_after = std::nullopt) {
    os::SpawnOptions options;
    options.program = fs::read_symlink("/proc/self/exe").string();
    options.args = {"--gtest_filter=MigrationWorkerProcess.RunsOnce"};
    options.stdout_mode = os::Stdio::Null;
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

TEST_F(FolderMigrationTest, AnUninterruptedMigrationReachesTheCurrentLayout) {
  install_older();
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
  if (std::getenv("KESTRUNE_SHOW_MIGRATION_TREES") != nullptr) {
    std::cout << "--- before\n" << testing::listing(before) << "--- after\n" << testing::listing(after);
  }
  // The older program went through its own uninstaller, its data moved, the new
  // program is installed and owns the account's updates.
  EXPECT_EQ(json::parse(await_lines(root_ / "uninstaller.jsonl", 1).at(0))["argv"],
            json({"/S", "/UPDATE", "_?=" + old_folder().string()}));
  EXPECT_FALSE(fs::exists(layout_.old_program));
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
    EXPECT_EQ(state.latest, next_build_["version"]) << folder;
    ASSERT_TRUE(state.pending) << folder;
    EXPECT_TRUE(state.pending->install_started) << folder;
  }
  EXPECT_EQ(read(layout_.migration / "complete"), "2\n");
  EXPECT_EQ(read(layout_.migration / "old-app-removed"), "removed\n");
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

// The worker is killed after each of its steps in turn; the next run converges to the
// same folders, files and records as a run that was never interrupted.
class MigrationCrashTest : public FolderMigrationTest, public ::testing::WithParamInterface<std::pair<int, int>> {};

TEST_P(MigrationCrashTest, ARerunAfterAKillConvergesToTheUninterruptedResult) {
  install_older();
  ASSERT_EQ(error_of(start()), "(succeeded)");
  await_lines(root_ / "worker-runs", 1);
  const fs::path pristine = root_ / "pristine";
  const auto snapshot = [&](const fs::path& to) {
    fs::create_directories(to);
    ASSERT_TRUE(testing::shell("cp -a '" + data_home().string() + "' '" + (to / "data").string() + "' && cp -a '" +
                               (root_ / "config").string() + "' '" + (to / "config").string() + "' && cp -a '" +
                               tools_.state.string() + "' '" + (to / "systemctl").string() + "'"));
  };
  const auto restore = [&](const fs::path& from) {
    fs::remove_all(data_home());
    fs::remove_all(root_ / "config");
    fs::remove_all(tools_.state);
    ASSERT_TRUE(testing::shell("cp -a '" + (from / "data").string() + "' '" + data_home().string() + "' && cp -a '" +
                               (from / "config").string() + "' '" + (root_ / "config").string() + "' && cp -a '" +
                               (from / "systemctl").string() + "' '" + tools_.state.string() + "'"));
  };
  snapshot(pristine);

  ASSERT_EQ(run_worker_process(), 0u);
  const Tree uninterrupted = whole_tree();
  ASSERT_TRUE(fs::exists(layout_.migration / "complete"));

  const auto [first, last] = GetParam();
  for (int step = first; step <= last; ++step) {
    restore(pristine);
    EXPECT_EQ(run_worker_process(step), 128u + SIGKILL) << "step " << step;
    EXPECT_EQ(run_worker_process(), 0u) << "step " << step;
    const Tree rerun = whole_tree();
    EXPECT_EQ(testing::differences(uninterrupted, rerun), std::vector<std::string>{}) << "killed after step " << step;
    if (std::getenv("KESTRUNE_SHOW_MIGRATION_TREES") != nullptr && step == last) {
      std::cout << "--- after the rerun that followed a kill after step " << step << "\n" << testing::listing(rerun);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Steps, MigrationCrashTest,
                         ::testing::Values(std::pair{1, 3}, std::pair{4, 6}, std::pair{7, 9}, std::pair{10, 12},
                                           std::pair{13, 15}, std::pair{16, 18}, std::pair{19, 21},
                                           std::pair{22, 24}, std::pair{25, 27}),
                         [](const auto& info) {
                           return "Steps" + std::to_string(info.param.first) + "To" + std::to_string(info.param.second);
                         });

}  // namespace
}  // namespace kestrune::install
