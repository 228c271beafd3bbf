// The manual update against a local release server, with the real locks, state file
// and update service (a signed program in a private folder, the recording systemctl).
#include "install/flow/manual_update.h"

#include <sys/stat.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "install/script/schedule_test_support.h"
#include "install/script/signing_test_support.h"
#include "install/service/update_service.h"
#include "install/service/update_state.h"
#include "install/flow/check_and_stage.h"
#include "update/release_server_fixture.h"

namespace kestrune::install {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using update::testing::kNewVersion;
using update::testing::running_build;

// The version every reply and saved state are compared with, and the one the host reports as
// running.
const std::string kRunningVersion = running_build()["version"].get<std::string>();

// The reply of a run that was cancelled before anything was staged.
json idle_of_running() { return {{"state", "idle"}, {"latest", kRunningVersion}, {"error", nullptr}}; }

class ManualUpdateTest : public update::testing::ReleaseServerTest {
 protected:
  void SetUp() override {
    ReleaseServerTest::SetUp();
    // The recording schedule tools; `tools_.host()` is what `install_update_service` runs through.
    tools_ = testing::ScheduleTools::make(dir_.path());
    // The signature check reads its roots from this variable, so the program signed with this kit
    // passes it.
    kit_ = testing::SigningKit::make(dir_.path() / "kit");
    ::setenv("KESTRUNE_TEST_SIGNING_ROOTS", kit_.roots_file.c_str(), 1);
    ::chmod(update_dir().c_str(), 0700);
    fs::create_directories(dir_ / "app");
    ::chmod((dir_ / "app").c_str(), 0700);
    program_ = dir_ / "app" / "kestrune-desktop";
    // A signed executable in an owner-only folder, the program the update service is installed
    // for.
    fs::copy_file("/usr/bin/true", program_);
    ASSERT_TRUE(testing::sign_program(program_, kit_.signer, kit_.tsa));

    host_.signed_updates = true;
    // When `start` is waiting, the first call releases it, and resetting `entered_` keeps a second
    // call from setting the promise again. The call then blocks on `held_`, if it is set, before
    // the update folder is returned.
    host_.update_dir = [this]() -> Result<fs::path> {
      if (entered_) entered_->set_value();
      entered_.reset();
      if (held_) held_->wait();
      return update_dir();
    };
    host_.running_program = [this]() -> Result<fs::path> { return program_; };
    host_.install_service = [this](const fs::path& dir, const fs::path& program) {
      return install_update_service(dir, program, tools_.host());
    };
    host_.update_app = app();
    // By default no worker starts and ending the application is a test failure, so every run must
    // answer.
    host_.start_worker = [](const fs::path&) -> Status { return fail("no worker in this test"); };
    host_.exit_application = [](int) { ADD_FAILURE() << "the application was ended"; };
    host_.app_version = kRunningVersion;
  }
  void TearDown() override {
    // Cleared so that later tests in this process do not inherit them.
    for (const char* name : {"XDG_CONFIG_HOME", "KESTRUNE_FAKE_SYSTEMCTL_DIR", "KESTRUNE_TEST_SIGNING_ROOTS"}) {
      ::unsetenv(name);
    }
    ReleaseServerTest::TearDown();
  }

  Result<json> run(std::optional<std::string> version) { return run_manual_update(manual_, host_, std::move(version)); }

  // Starts a run on its own thread; returns once it is registered as the running one.
  std::future<Result<json>> start(std::optional<std::string> version) {
    entered_.emplace();
    auto entered = entered_->get_future();
    // The run goes on its own thread, and the wait returns once the update-folder hook has fired.
    auto result = std::async(std::launch::async, [this, version] { return run(version); });
    entered.wait();
    return result;
  }

  std::optional<update::State> saved() {
    if (!fs::exists(update_dir() / kUpdateStateFile)) return std::nullopt;
    // `value()` throws on a state file that cannot be loaded.
    return load_update_state(update_dir()).value();
  }

  bool has_temporary_file() {
    // Temporary files start with `.tmp`, like the leftover of a killed download that the check
    // test plants.
    for (const auto& entry : fs::directory_iterator(update_dir())) {
      if (entry.path().filename().string().starts_with(".tmp")) return true;
    }
    return false;
  }

  testing::ScheduleTools tools_;
  testing::SigningKit kit_;
  fs::path program_;
  ManualUpdateHost host_;
  ManualUpdate manual_;
  std::optional<std::promise<void>> entered_;
  // When set, a run waits for it once registered, before it asks for any lock.
  std::optional<std::shared_future<void>> held_;
};

// Each refusal answers the check and the install alike and leaves no registered run. No request
// reaches the server, and both locks end up free.
TEST_F(ManualUpdateTest, RefusalsBeforeTheReleaseCheck) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    Result<json> expected;
  };
  update::State pending;
  pending.state = "installing";
  // An empty pending update in state `installing` is enough to make a run ask for the pending
  // update to be finished first.
  pending.pending = update::Pending{};
  const std::vector<Case> cases = {
      {"signed updates disabled", [this] { host_.signed_updates = false; },
       unavailable_reply(kUpdatesUnsupportedText)},
      {"removed marker", [this] { update::testing::write_file(update_dir() / kRemovedFile, kRemovedContent); },
       fail(std::string(kUninstalledText))},
      {"update pending", [&] { ASSERT_TRUE(save_update_state(update_dir(), pending)); },
       fail(std::string(kFinishPendingText))},
      {"running program unknown", [this] { host_.running_program = [] () -> Result<fs::path> { return fail("gone"); }; },
       fail(std::string(kCannotLocateAppText))},
      {"service owned elsewhere",
       [this] { host_.running_program = [this]() -> Result<fs::path> { return update_dir() / "kestrune-desktop"; }; },
       unavailable_reply(kSeparateFolderText)},
  };
  // The host, the removed marker and the state file are reset for each case, so only its own
  // arrangement applies.
  const ManualUpdateHost original = host_;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host_ = original;
    fs::remove(update_dir() / kRemovedFile);
    fs::remove(update_dir() / kUpdateStateFile);
    c.arrange();
    for (auto version : {std::optional<std::string>(), std::optional<std::string>(kNewVersion)}) {
      EXPECT_EQ(run(version), c.expected);
    }
    EXPECT_EQ(cancel_manual_update(manual_), fail(std::string(kNothingToCancelText)));
  }
  EXPECT_TRUE(server_->requests().empty());
  // Both locks were let go.
  EXPECT_TRUE(open_lock_file(update_dir(), kUpdaterLock));
  EXPECT_TRUE(open_lock_file(update_dir(), kOperationLock));
}

TEST_F(ManualUpdateTest, CheckFindsTheReleaseAndInstallInsistsOnItsVersion) {
  // What a killed download left goes with the next check.
  update::testing::write_file(update_dir() / ".tmpK1lled", "half an installer");
  EXPECT_EQ(run(std::nullopt), (json{{"state", "available"}, {"latest", kNewVersion}, {"error", nullptr}}));
  EXPECT_FALSE(has_temporary_file());
  EXPECT_EQ(saved()->state, "available");
  EXPECT_TRUE(fs::exists(update_dir() / kInstallationFile));

  // The page's version differs from the release by one trailing character. The reply is an error
  // naming the changed release, and the installer is never requested.
  const auto changed = run(std::string(kNewVersion) + "0");
  ASSERT_TRUE(changed);
  EXPECT_EQ((*changed)["state"], "error");
  EXPECT_EQ((*changed)["error"].get<std::string>(), update::kReleaseChangedText);
  const auto paths = server_->requests();
  EXPECT_EQ(std::count(paths.begin(), paths.end(), installer_path()), 0);
}

TEST_F(ManualUpdateTest, OneRunAtATimeAndCancelWhileWaitingForTheLock) {
  // The test holds `updater.lock` until it ends.
  auto updater = open_lock_file(update_dir(), kUpdaterLock);
  ASSERT_TRUE(updater);
  {
    // While a run is registered a second one is refused, and every cancel is taken until the
    // run has ended: the run is held before its lock wait so that it cannot end in between.
    std::promise<void> release;
    held_ = release.get_future().share();
    auto first = start(std::string(kNewVersion));
    // A second run is refused while the first is registered, even though that one has not reached
    // its lock wait.
    EXPECT_EQ(run(std::nullopt), fail(std::string(kBusyText)));
    EXPECT_EQ(cancel_manual_update(manual_), json(nullptr));
    EXPECT_EQ(cancel_manual_update(manual_), json(nullptr));
    release.set_value();
    // Released after the cancels, the first run ends idle without touching the server.
    EXPECT_EQ(first.get(), idle_of_running());
    held_.reset();
  }
  // A run waiting for the lock (held by the test for longer than the run's limit) ends at
  // once when cancelled.
  auto waiting = start(std::string(kNewVersion));
  EXPECT_EQ(cancel_manual_update(manual_), json(nullptr));
  EXPECT_EQ(waiting.get(), idle_of_running());
  EXPECT_FALSE(saved());
  // Once the run has ended, its registration is gone.
  EXPECT_EQ(cancel_manual_update(manual_), fail(std::string(kNothingToCancelText)));
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(ManualUpdateTest, ABusyLockEndsTheWaitAtItsLimit) {
  host_.lock_limit = std::chrono::milliseconds(300);
  // Each lock is held in turn, and each makes the run fail as busy after 300 ms without writing a
  // state file.
  for (const auto name : {kUpdaterLock, kOperationLock}) {
    SCOPED_TRACE(name);
    auto held = open_lock_file(update_dir(), name);
    ASSERT_TRUE(held);
    EXPECT_EQ(run(std::nullopt), fail(std::string(kBusyText)));
    EXPECT_FALSE(saved());
  }
  EXPECT_TRUE(open_lock_file(update_dir(), kUpdaterLock));
}

TEST_F(ManualUpdateTest, CancelDuringTheDownloadLeavesNothingStaged) {
  // The server pauses inside the installer download, and the test waits for its log to say so
  // before cancelling.
  set_script(json{{installer_path(), {{"pause_after", 100000}}}});
  auto install = start(std::string(kNewVersion));
  server_->wait_for([](const std::string& line) { return line.find("\"paused\"") != line.npos; });
  EXPECT_EQ(cancel_manual_update(manual_), json(nullptr));
  EXPECT_EQ(install.get(), idle_of_running());
  EXPECT_EQ(saved()->state, "idle");
  EXPECT_EQ(saved()->latest, kRunningVersion);
  EXPECT_FALSE(saved()->pending);
  EXPECT_FALSE(fs::exists(update_dir() / kInstallerFile));
  EXPECT_FALSE(has_temporary_file());
}

TEST_F(ManualUpdateTest, AWorkerThatCannotStartIsRecordedAndTheRunEnds) {
  Result<json> late_cancel;
  // A cancel made when the worker is being started is refused, since installation has begun.
  host_.start_worker = [&](const fs::path&) -> Status {
    late_cancel = cancel_manual_update(manual_);
    return fail("no worker in this test");
  };
  auto staged = run(std::string(kNewVersion));
  EXPECT_EQ(late_cancel, fail(std::string(kInstallStartedText)));
  ASSERT_TRUE(staged);
  // The worker's failure text becomes the error of the reply, while the staged installer and
  // pending update are kept.
  EXPECT_EQ(*staged, (json{{"state", "error"}, {"latest", kNewVersion}, {"error", "no worker in this test"}}));
  EXPECT_TRUE(saved()->pending);
  EXPECT_TRUE(fs::exists(update_dir() / kInstallerFile));
  // The pending update blocks a new run.
  EXPECT_EQ(run(std::nullopt), fail(std::string(kFinishPendingText)));
}

}  // namespace
}  // namespace kestrune::install
