// The background updater's passes and the finishing of an installed update, with the
// running program's side (its version, sensor and hand-off) stood in for by the test.
#include "install/flow/background_updater.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "install/flow/installer_test_support.h"
#include "install/flow/manual_update.h"
#include "install/storage/locks.h"
#include "install/script/schedule_test_support.h"
#include "update/installer_file.h"
#include "update/release.h"
#include "update/release_server.h"

namespace kestrune::install {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::error_of;
using testing::kWorkerName;
namespace fs = std::filesystem;

class UpdaterTest : public testing::UpdateFlowTest {
 protected:
  void SetUp() override {
    UpdateFlowTest::SetUp();
    tools_ = testing::ScheduleTools::make(root_ / "schedule");
  }

  // The program runs as `build`.
  UpdaterHost host(const json& build) {
    UpdaterHost h;
    h.worker = settings();
    h.worker.host = tools_.host();
    h.update_dir = [this]() -> Result<fs::path> { return update_dir_; };
    h.current_exe = [this]() -> Result<fs::path> { return app_ / kAppFileName; };
    h.app_version = build["version"];
    h.build_info = build;
    h.verified_sensor = [this]() -> Result<fs::path> { return app_ / "runtime/kestrune.exe"; };
    h.sensor_build_info = [this](const fs::path&) { return sensor_build_; };
    h.sensor_migration_task_disabled = [this](std::string_view) -> Result<bool> { return migration_disabled_; };
    h.hand_off_sensor = [this](std::string_view version, std::chrono::seconds limit, const fs::path&) -> Status {
      events_.push_back("hand-off " + std::string(version) + " " + std::to_string(limit.count()));
      return hand_off_;
    };
    h.reopen = [this](const fs::path& program) -> Status {
      events_.push_back("reopen " + program.filename().string());
      return {};
    };
    h.lock_wait = 300ms;
    h.pause = [this](std::chrono::milliseconds) { return ++pauses_ < 2; };
    h.exit_application = [this](int code) { events_.push_back("exit " + std::to_string(code)); };
    return h;
  }

  struct Case {
    const char* name;
    LaunchMode mode;
    bool running_next;  // the running program is the staged release
    std::function<void(update::State&)> prepare;
    std::string outcome;  // "end", "stay" or the recorded failure text
    std::vector<std::string> starts;
    std::vector<std::string> events;
    std::function<void(const update::State&)> check;
  };

  // Every case starts from the same signed set-up: the current build installed with
  // its record and worker copy, the later build staged.
  void prepare_staged() {
    write_record(install_current(), recording_program(update_dir_ / kWorkerName));
    stage_next();
    fs::copy(update_dir_, root_ / "snapshot", fs::copy_options::recursive);
  }

  void run_cases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      held_.reset();
      fs::remove_all(update_dir_);
      fs::copy(root_ / "snapshot", update_dir_, fs::copy_options::recursive);
      fs::remove(started_record_);
      events_.clear();
      sensor_build_ = next_build_;
      migration_disabled_ = false;
      hand_off_ = {};
      update::State state = saved_state();
      if (c.prepare) c.prepare(state);
      save(state);

      auto outcome = run_update_pass(host(c.running_next ? next_build_ : current_build_), c.mode);
      held_.reset();
      const std::string seen = !outcome ? outcome.error() : *outcome ? "end" : "stay";
      EXPECT_EQ(seen, c.outcome) << c.name;
      const update::State after = saved_state();
      if (!outcome && outcome.error() != kBusyText) {
        EXPECT_EQ(after.state, "error") << c.name;
        EXPECT_EQ(after.error.value_or(""), c.outcome) << c.name;
      }
      if (c.check) {
        SCOPED_TRACE(c.name);
        c.check(after);
      }
      EXPECT_EQ(starts(c.starts.size()), c.starts) << c.name;
      EXPECT_EQ(events_, c.events) << c.name;
    }
  }

  // What a finished update leaves.
  std::function<void(const update::State&)> finished(std::string name) {
    return [this, name](const update::State& s) {
      EXPECT_EQ(s.state, name);
      EXPECT_EQ(s.latest, next_build_["version"].get<std::string>());
      EXPECT_FALSE(s.pending);
      EXPECT_FALSE(fs::exists(update_dir_ / kInstallerFile));
      auto record = read_installation_record(update_dir_);
      ASSERT_TRUE(record) << error_of(record);
      EXPECT_EQ(record->executable, app_ / kAppFileName) << "the finished program owns the service";
    };
  }

  static void pending_kept(const update::State& s) { EXPECT_TRUE(s.pending); }

  testing::ScheduleTools tools_;
  std::optional<LockFile> held_;
  json sensor_build_;
  bool migration_disabled_ = false;
  Status hand_off_;
  std::vector<std::string> events_;
  int pauses_ = 0;
};

TEST_F(UpdaterTest, PassesHandTheStagedReleaseToTheWorkerByLaunchMode) {
  prepare_staged();
  const std::string worker_start = std::string(kWorkerName) + " --update-worker";
  run_cases({
      {"windowed, staged release not running yet", LaunchMode::Normal, false, nullptr, "end", {worker_start}, {},
       [](const update::State& s) { EXPECT_TRUE(s.pending->reopen_window); }},
      {"windowed, the worker failed on the release", LaunchMode::Normal, false,
       [](update::State& s) {
         s.state = "error";
         s.error = std::string(kInstallerFailedText);
         s.pending->worker_failed = true;
       },
       "stay", {}, {},
       [](const update::State& s) {
         EXPECT_EQ(s.error.value_or(""), kInstallerFailedText);
         EXPECT_FALSE(s.pending->reopen_window);
       }},
      {"background launch, not running yet", LaunchMode::BackgroundUpdate, false, nullptr, "stay", {worker_start}, {},
       [](const update::State& s) { EXPECT_FALSE(s.pending->reopen_window); }},
      {"finishing launch, another version runs", LaunchMode::FinishUpdate, false, nullptr,
       std::string(kReopenInstalledText), {}, {}, pending_kept},
      {"finishing launch, nothing pending", LaunchMode::FinishUpdate, false,
       [](update::State& s) { s.pending.reset(); }, "stay", {}, {}, nullptr},
      {"removed marker", LaunchMode::Normal, false,
       [this](update::State&) { write(update_dir_ / kRemovedFile, "removed\n"); }, "stay", {}, {}, pending_kept},
      {"another updater holds updater.lock", LaunchMode::Normal, false,
       [this](update::State&) { held_ = *open_lock_file(update_dir_, kUpdaterLock); }, std::string(kBusyText), {},
       {}, [](const update::State& s) { EXPECT_EQ(s.state, "installing"); }},
  });
}

TEST_F(UpdaterTest, PassesFinishTheReleaseTheProgramRuns) {
  prepare_staged();
  const std::string hand_off = "hand-off " + next_build_["version"].get<std::string>() + " 120";
  run_cases({
      {"automatic update", LaunchMode::FinishUpdate, true, [](update::State& s) { s.state = "restarting"; }, "stay",
       {}, {hand_off}, finished("idle")},
      {"manual update staged by a window", LaunchMode::FinishUpdate, true,
       [](update::State& s) {
         s.pending->manual = true;
         s.pending->reopen_window = true;
       },
       "stay", {}, {hand_off, "reopen kestrune-desktop"}, finished("updated")},
      {"sensor task left disabled by a migration", LaunchMode::FinishUpdate, true,
       [this](update::State& s) {
         s.pending->reopen_window = true;
         migration_disabled_ = true;
       },
       "stay", {}, {}, finished("idle")},
      {"sensor of another build", LaunchMode::FinishUpdate, true,
       [this](update::State&) { sensor_build_ = current_build_; }, std::string(kSensorMetadataText), {}, {},
       pending_kept},
      {"sensor does not take over", LaunchMode::FinishUpdate, true,
       [this](update::State&) { hand_off_ = fail("The sensor did not take over."); },
       "The sensor did not take over.", {}, {hand_off}, pending_kept},
      {"a window that already is the release", LaunchMode::Normal, true,
       [](update::State& s) { s.attempted_at = update::unix_now(); }, "stay", {}, {hand_off}, finished("idle")},
  });
}

TEST_F(UpdaterTest, TheServiceStepRecordsWhyNoPassRuns) {
  private_folder(root_ / "other");
  write_record(root_ / "other/kestrune-desktop", update_dir_ / kWorkerName);
  run_background_updater(host(current_build_), LaunchMode::Normal);
  EXPECT_EQ(pauses_, 0) << "no pass ran";
  EXPECT_TRUE(events_.empty());
  const update::State state = saved_state();
  EXPECT_EQ(state.state, "error");
  EXPECT_EQ(state.error.value_or(""), kOtherScheduleOwnerText);
}

// A windowed program whose pending release it does not run yet keeps its window open
// only when the update worker itself failed on that release (the scheduled worker
// retries once no window is open), whatever the recorded text; after any other
// recorded failure, such as a start of the worker by the window that failed, the next
// start hands the release over again and ends its window.
TEST_F(UpdaterTest, AWindowStaysOpenOnlyAfterTheWorkerItselfFailedOnTheRelease) {
  prepare_staged();
  const std::string worker_start = std::string(kWorkerName) + " --update-worker";
  std::vector<Case> cases;
  for (std::string_view error : {kInstallerFailedText, kInstalledMismatchText, kCannotStartWorkerText,
                                 kSignatureRefusedText, kBusyText, kInstallerUnavailableText}) {
    for (const bool worker_failed : {true, false}) {
      const auto recorded = [error, worker_failed](update::State& s) {
        s.state = "error";
        s.error = std::string(error);
        s.pending->worker_failed = worker_failed;
      };
      if (worker_failed) {
        cases.push_back({error.data(), LaunchMode::Normal, false, recorded, "stay", {}, {},
                         [error](const update::State& s) {
                           EXPECT_EQ(s.state, "error");
                           EXPECT_EQ(s.error.value_or(""), error);
                           EXPECT_FALSE(s.pending->reopen_window);
                         }});
      } else {
        cases.push_back({error.data(), LaunchMode::Normal, false, recorded, "end", {worker_start}, {},
                         [](const update::State& s) { EXPECT_TRUE(s.pending->reopen_window); }});
      }
    }
  }
  run_cases(cases);
}

// The update worker failing on the pending release, for whatever reason: the next two
// windowed starts keep their windows open and hand nothing over, so that a window is
// never closed again and again for a worker that fails the same way. A retained
// installer that is missing, changed or unsigned is dropped with its release (the
// failure stays in the state, the file goes), so that the next release check stages
// the release afresh; here the windows' check cannot reach a server.
// Each failure is a test of its own: every one installs, packs and signs whole builds
// of the program, and apart they run side by side.
class AfterTheWorkerFailedOnTheRelease : public UpdaterTest, public ::testing::WithParamInterface<std::string_view> {};

// The failures, by their test names (the table in the test holds every one of them).
constexpr std::string_view kWorkerFailures[] = {
    "InstallerDidNotFinish", "InstallerInstalledNothing", "InstallerDeleted",
    "InstallerGotASecondHardLink", "OneByteOfTheInstallerChanged", "InstallerHasNoProgramSignature",
};

TEST_P(AfterTheWorkerFailedOnTheRelease, TheNextTwoWindowsStayOpen) {
  write_record(install_current(), recording_program(update_dir_ / kWorkerName));
  const fs::path installer = update_dir_ / kInstallerFile;

  struct WorkerCase {
    std::string_view id;
    const char* name;
    std::string behaviour;        // of the staged installer
    std::function<void()> damage;  // what happens to the staged release before the worker runs
    std::string failure;          // what the worker records
    bool dropped;                 // the pending release and its installer go
  };
  const WorkerCase cases[] = {
      {"InstallerDidNotFinish", "the installer did not finish", "crash", nullptr, std::string(kInstallerFailedText),
       false},
      {"InstallerInstalledNothing", "the installer installed nothing", "exit", nullptr,
       std::string(kInstalledMismatchText), false},
      {"InstallerDeleted", "the installer was deleted", "success", [&] { fs::remove(installer); },
       std::string(kInstallerUnavailableText), true},
      {"InstallerGotASecondHardLink", "the installer got a second hard link", "success",
       [&] { fs::create_hard_link(installer, root_ / "second-link"); }, std::string(kInstallerUnavailableText), true},
      {"OneByteOfTheInstallerChanged", "one byte of the installer changed", "success",
       [&] {
         std::string bytes = read(installer);
         bytes[bytes.size() / 2] ^= 1;
         write(installer, bytes);
       },
       std::string(update::kDownloadFailedText), true},
      {"InstallerHasNoProgramSignature", "the installer has no program signature", "success",
       [&] {
         const std::string bytes = "#!/bin/sh\nexit 0\n";
         write(installer, bytes);
         update::State state = saved_state();
         state.pending = pending_for(bytes, next_build_);
         save(state);
       },
       std::string(kSignatureRefusedText), true},
  };
  std::vector<std::string_view> ids;
  for (const WorkerCase& c : cases) ids.push_back(c.id);
  ASSERT_EQ(ids, std::vector<std::string_view>(std::begin(kWorkerFailures), std::end(kWorkerFailures)))
      << "every failure of the table runs as a test";
  const WorkerCase& c = *std::find_if(std::begin(cases), std::end(cases),
                                      [](const WorkerCase& c) { return c.id == GetParam(); });
  SCOPED_TRACE(c.name);

  UpdaterHost windowed = host(current_build_);
  windowed.update_app.endpoint.release_base = "https://127.0.0.1:1/kestrune";
  windowed.update_app.endpoint.key_text = key_text_;
  windowed.update_app.check_timeout = 5s;
  int windows = 0, ended = 0;
  stage_next(c.behaviour);
  if (c.damage) c.damage();

  EXPECT_EQ(error_of(run_update_worker_in(update_dir_, settings())), c.failure);
  const update::State failed = saved_state();
  EXPECT_EQ(failed.state, "error");
  EXPECT_EQ(failed.error.value_or(""), c.failure);
  EXPECT_EQ(!failed.pending, c.dropped);
  if (c.dropped) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(installer))) << "the refused installer is removed";
    EXPECT_FALSE(failed.attempted_at) << "the next check is not held back";
  } else if (failed.pending) {
    EXPECT_TRUE(failed.pending->worker_failed);
  }

  for (int start = 1; start <= 2; ++start) {
    SCOPED_TRACE("windowed start " + std::to_string(start));
    ++windows;
    auto outcome = run_update_pass(windowed, LaunchMode::Normal);
    const bool ends = outcome && *outcome;
    ended += ends ? 1 : 0;
    EXPECT_FALSE(ends) << "the window ended for a hand-over";
    const update::State after = saved_state();
    if (c.dropped) {
      EXPECT_FALSE(after.pending);
      EXPECT_EQ(error_of(outcome), start == 1 ? std::string(update::kServerUnreachableText) : "(succeeded)")
          << "the first window checks for the release again; the second is held back by the first";
    } else {
      EXPECT_EQ(error_of(outcome), "(succeeded)");
      EXPECT_EQ(after, failed) << "the worker's failure stays as it was";
    }
  }
  EXPECT_EQ(kestrune::testing::read_lines(started_record_), std::vector<std::string>{}) << "no worker was started";

  // The manual update refuses while a release is pending, and checks again once the
  // damaged one was dropped.
  ManualUpdate manual;
  ManualUpdateHost by_hand;
  by_hand.signed_updates = true;
  by_hand.update_dir = windowed.update_dir;
  by_hand.running_program = windowed.current_exe;
  by_hand.install_service = [](const fs::path&, const fs::path&) -> Status { return {}; };
  by_hand.update_app = windowed.update_app;
  by_hand.start_worker = [](const fs::path&) -> Status { return fail("no worker here"); };
  by_hand.exit_application = [](int) {};
  by_hand.app_version = windowed.app_version;
  by_hand.lock_limit = 2s;
  auto reply = run_manual_update(manual, by_hand, std::nullopt);
  if (c.dropped) {
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ((*reply)["error"], std::string(update::kServerUnreachableText));
  } else {
    EXPECT_EQ(error_of(reply), kFinishPendingText);
  }
  std::printf("windowed starts after a worker failure that ended their window: %d of %d\n", ended, windows);
}

// Named UpdaterTest/... like the updater's other tests.
INSTANTIATE_TEST_SUITE_P(UpdaterTest, AfterTheWorkerFailedOnTheRelease, ::testing::ValuesIn(kWorkerFailures),
                         [](const auto& info) { return std::string(info.param); });

TEST_F(UpdaterTest, AWindowlessLaunchEndsAfterOnePass) {
  write(update_dir_ / kRemovedFile, "removed\n");
  run_background_updater(host(current_build_), LaunchMode::BackgroundUpdate);
  EXPECT_EQ(events_, std::vector<std::string>{"exit 0"});
  EXPECT_EQ(pauses_, 0);
}

}  // namespace
}  // namespace kestrune::install
