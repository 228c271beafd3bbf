// Many page requests waiting for the sensor-request gate, held by a sensor that does
// not answer: the calls that never wait for the gate still answer, and every waiting
// request runs once the gate is free. The real command router and pools, the fake
// sensor executable as a real child.

#include <glib.h>
#include <signal.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/command_router.h"
#include "app/dashboard_handoff.h"
#include "app/tray.h"
#include "bridge/bridge_app.h"
#include "bridge/bridge_call.h"
#include "common/testing.h"
#include "install/storage/locks.h"
#include "shell/app.h"

namespace kestrune::app {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

struct Answer {
  bool ok = false;
  std::string text;
};

class GateWaitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("KESTRUNE_FAKE_SENSOR_SCENARIO", (dir_ / "scenario.json").c_str(), 1);
    auto bridge = bridge_ = std::make_shared<bridge::BridgeApp>();
    bridge->host.verified_sensor = []() -> Result<fs::path> { return fs::path(KESTRUNE_FAKES_DIR) / "fake-sensor"; };
    bridge->host.open_operation_lock = []() -> Result<std::shared_ptr<void>> { return std::make_shared<int>(0); };
    bridge->host.record_action = [](std::string_view, std::chrono::steady_clock::time_point, const Status&) {};
    shell::Builder builder;
    builder.manage(bridge);
    builder.manage(std::make_shared<TrayState>());
    auto built = builder.build(shell::ShellConfig{});
    ASSERT_TRUE(std::holds_alternative<shell::App>(built));
    app_ = std::get<shell::App>(built);
    handler_ = invoke_handler(program_commands());
  }
  void TearDown() override {
    // A preview still waiting for its sensor ends it (and its child) when cancelled.
    if (preview_.valid() && preview_.wait_for(0s) != std::future_status::ready) {
      (void)bridge::invalidate_enrollment_preview(bridge_->previews);
      answered({preview_}, 20s);
    }
    ::unsetenv("KESTRUNE_FAKE_SENSOR_SCENARIO");
    ::unsetenv("KESTRUNE_TEST_LAUNCHER");
  }

  // Routes one call as the page's bridge does; the answer comes later.
  std::shared_future<Answer> call(std::string command, Json args) {
    auto promise = std::make_shared<std::promise<Answer>>();
    shell::Invocation inv;
    inv.command = std::move(command);
    inv.args = std::move(args);
    inv.window = shell::Window{"main", nullptr};
    inv.responder = shell::Responder::with_callback([promise](bool ok, std::string text) {
      promise->set_value(Answer{ok, std::move(text)});
      g_main_context_wakeup(nullptr);
    });
    EXPECT_TRUE(handler_(app_, inv));
    return promise->get_future().share();
  }
  std::shared_future<Answer> request(Json request) { return call("sensor_request", {{"request", std::move(request)}}); }

  // Runs the main loop (the tray commands post their work to it) until every call has
  // answered; false when `limit` passed first.
  bool answered(const std::vector<std::shared_future<Answer>>& calls, std::chrono::seconds limit) {
    const auto all_ready = [&] {
      for (const auto& c : calls) {
        if (c.wait_for(0s) != std::future_status::ready) return false;
      }
      return true;
    };
    bool expired = false;
    const guint timer = g_timeout_add_seconds(
        static_cast<guint>(limit.count()),
        [](gpointer flag) -> gboolean {
          *static_cast<bool*>(flag) = true;
          return G_SOURCE_REMOVE;
        },
        &expired);
    while (!all_ready() && !expired) g_main_context_iteration(nullptr, TRUE);
    if (!expired) g_source_remove(timer);
    return all_ready();
  }

  testing::TempDir dir_{"kestrune-gate-wait"};
  std::shared_ptr<bridge::BridgeApp> bridge_;
  std::shared_future<Answer> preview_;
  shell::App app_;
  shell::InvokeHandler handler_;
};

TEST_F(GateWaitTest, CallsThatNeedNoGateAnswerWhileManyWaitAndNoWaitingRequestIsLost) {
  // The preview's sensor never answers; every status is answered at once.
  testing::write_file(dir_ / "scenario.json",
                      Json{{"log", "calls.jsonl"},
                           {"desktop-bridge",
                            {{"enrollment.preview", {{"hang", true}}},
                             {"status", {{"reply", {{"ok", true}, {"data", {{"running", true}}}}}}}}}}
                          .dump());
  auto preview = preview_ = request({{"action", "enrollment.preview"}, {"link", "l"}, {"generation", 0}});
  ASSERT_TRUE(testing::wait_for_file(dir_ / "calls.jsonl", [&] { return !testing::read_lines(dir_ / "calls.jsonl").empty(); }))
      << "the preview's sensor never started";

  // More waiting requests than the command pool has threads.
  constexpr int kWaiting = 70;
  std::vector<std::shared_future<Answer>> waiting;
  for (int i = 0; i < kWaiting; ++i) waiting.push_back(request({{"action", "status"}}));

  const std::vector<std::shared_future<Answer>> free_of_gate = {
      request({{"action", "desktop.capabilities"}}),
      request({{"action", "simulation.status"}}),
      call("menu_bar_health", {{"label", "Sensor running"}, {"attention", false}}),
  };
  ASSERT_TRUE(answered(free_of_gate, 20s)) << "a call that needs no gate waited behind it";
  EXPECT_EQ(free_of_gate[0].get().text, R"({"native_uninstaller":true,"removal_supported":true})");
  EXPECT_EQ(free_of_gate[1].get().text, R"({"enabled":false})");
  EXPECT_EQ(free_of_gate[2].get().text, "null");
  EXPECT_EQ(preview.wait_for(0s), std::future_status::timeout);
  for (const auto& w : waiting) ASSERT_EQ(w.wait_for(0s), std::future_status::timeout) << "the gate let a request by";

  // The invalidation, too, answers at once; it cancels the preview, which frees the gate.
  auto invalidated = request({{"action", "enrollment.preview.invalidate"}});
  ASSERT_TRUE(answered({invalidated}, 20s));
  EXPECT_EQ(invalidated.get().text, R"({"generation":1})");
  ASSERT_TRUE(answered({preview}, 60s));
  EXPECT_EQ(preview.get().text, "The enrollment preview was cancelled.");

  ASSERT_TRUE(answered(waiting, 120s)) << "a waiting request was lost";
  for (const auto& w : waiting) EXPECT_EQ(w.get().text, R"({"running":true})");
  EXPECT_EQ(testing::wait_for_lines(dir_ / "calls.jsonl", 1 + kWaiting, 60s).size(), 1u + kWaiting);
}

TEST_F(GateWaitTest, DashboardSignInsWaitingForTheGateHoldNoCommandThread) {
  // The preview's sensor never answers; the local dashboard is not managed by the sensor,
  // so each sign-in ends by opening the browser, which is `true` here.
  testing::write_file(dir_ / "scenario.json",
                      Json{{"log", "calls.jsonl"},
                           {"desktop-bridge",
                            {{"enrollment.preview", {{"hang", true}}},
                             {"local-runtime.dashboard",
                              {{"reply", {{"ok", true}, {"data", {{"managed", false}}}}}}}}}}
                          .dump());
  ::setenv("KESTRUNE_TEST_LAUNCHER", "/bin/true", 1);
  bridge_->host.open_support_mail = [] { return Status(); };
  const SensorBridgeCall to_fake = [](const fs::path&, const Json& request) {
    return bridge::call_sensor_bridge(fs::path(KESTRUNE_FAKES_DIR) / "fake-sensor", request, std::nullopt);
  };
  use_program_dashboard(bridge_, to_fake);
  auto preview = preview_ = request({{"action", "enrollment.preview"}, {"link", "l"}, {"generation", 0}});
  ASSERT_TRUE(testing::wait_for_file(dir_ / "calls.jsonl", [&] { return !testing::read_lines(dir_ / "calls.jsonl").empty(); }))
      << "the preview's sensor never started";

  // More sign-ins waiting for the gate than the command pool has threads.
  constexpr int kWaiting = 70;
  std::vector<std::shared_future<Answer>> sign_ins;
  for (int i = 0; i < kWaiting; ++i) {
    sign_ins.push_back(request({{"action", "desktop.dashboard"}, {"server_url", "http://localhost:8080/"}}));
  }

  struct Expected {
    std::shared_future<Answer> call;
    const char* text;
  };
  const std::vector<Expected> free_of_gate = {
      {request({{"action", "desktop.capabilities"}}), R"({"native_uninstaller":true,"removal_supported":true})"},
      {request({{"action", "simulation.status"}}), R"({"enabled":false})"},
      {request({{"action", "desktop.update.status"}}), "null"},
      {request({{"action", "desktop.support"}}), "null"},
      {request({{"action", "desktop.dashboard"}, {"server_url", "https://dash.example.com"}}), "null"},
      {call("menu_bar_health", {{"label", "Sensor running"}, {"attention", false}}), "null"},
      {call("menu_bar_settings", Json::object()),
       R"({"available":false,"enabled":false,"label":"Show in system tray","supported":true})"},
  };
  std::vector<std::shared_future<Answer>> calls;
  for (const auto& e : free_of_gate) calls.push_back(e.call);
  // The gate stays held until the preview is cancelled below: a call that waited for it
  // would never answer, so the limit is only how long to look.
  ASSERT_TRUE(answered(calls, 20s)) << "a call that needs no gate waited behind the sign-ins";
  for (const auto& e : free_of_gate) EXPECT_EQ(e.call.get().text, e.text);
  for (const auto& s : sign_ins) ASSERT_EQ(s.wait_for(0s), std::future_status::timeout) << "the gate let a sign-in by";

  // Cancelling the preview frees the gate: every sign-in asks the sensor once and answers once.
  auto invalidated = request({{"action", "enrollment.preview.invalidate"}});
  ASSERT_TRUE(answered({invalidated, preview}, 60s));
  EXPECT_EQ(preview.get().text, "The enrollment preview was cancelled.");
  ASSERT_TRUE(answered(sign_ins, 120s)) << "a waiting sign-in was lost";
  for (const auto& s : sign_ins) EXPECT_EQ(s.get().text, "null");
  EXPECT_EQ(testing::wait_for_lines(dir_ / "calls.jsonl", 1 + kWaiting, 60s).size(), 1u + kWaiting);
}

TEST_F(GateWaitTest, SignInsQueuedBehindTheGateEachGetTheOperationLock) {
  // The real operation lock: each sign-in takes it and lets it go while other threads
  // start children (the sensor, the browser) around it. One at a time passes the gate,
  // so none may find the lock still held by the one before.
  testing::write_file(dir_ / "scenario.json",
                      Json{{"log", "calls.jsonl"},
                           {"desktop-bridge",
                            {{"enrollment.preview", {{"hang", true}}},
                             {"local-runtime.dashboard",
                              {{"reply", {{"ok", true}, {"data", {{"managed", false}}}}}}}}}}
                          .dump());
  ::setenv("KESTRUNE_TEST_LAUNCHER", "/bin/true", 1);
  const fs::path update_dir = dir_ / "updates";
  fs::create_directories(update_dir);
  bridge_->host.open_operation_lock = [update_dir]() -> Result<std::shared_ptr<void>> {
    auto lock = install::open_lock_file(update_dir, install::kOperationLock);
    if (!lock) return std::unexpected(lock.error());
    return std::static_pointer_cast<void>(std::make_shared<install::LockFile>(std::move(*lock)));
  };
  const SensorBridgeCall to_fake = [](const fs::path&, const Json& request) {
    return bridge::call_sensor_bridge(fs::path(KESTRUNE_FAKES_DIR) / "fake-sensor", request, std::nullopt);
  };
  use_program_dashboard(bridge_, to_fake);
  auto preview = preview_ = request({{"action", "enrollment.preview"}, {"link", "l"}, {"generation", 0}});
  ASSERT_TRUE(testing::wait_for_file(dir_ / "calls.jsonl", [&] { return !testing::read_lines(dir_ / "calls.jsonl").empty(); }))
      << "the preview's sensor never started";

  constexpr int kSignIns = 300;
  std::vector<std::shared_future<Answer>> sign_ins;
  for (int i = 0; i < kSignIns; ++i) {
    sign_ins.push_back(request({{"action", "desktop.dashboard"}, {"server_url", "http://localhost:8080/"}}));
  }
  ASSERT_TRUE(answered({request({{"action", "enrollment.preview.invalidate"}}), preview}, 60s));
  ASSERT_TRUE(answered(sign_ins, 600s)) << "a waiting sign-in was lost";
  int busy = 0;
  for (const auto& s : sign_ins) {
    if (s.get().text == install::kBusyText) ++busy;
    else EXPECT_EQ(s.get().text, "null");
  }
  std::printf("sign-ins answered busy: %d of %d\n", busy, kSignIns);
  EXPECT_EQ(busy, 0) << "a released operation lock was still held";
}

TEST_F(GateWaitTest, ManualUpdatesWaitingForTheirLocksHoldNoCommandThread) {
  // Each update check waits, as one waits for the update locks, until it is let go.
  std::promise<void> let_go;
  const std::shared_future<void> released = let_go.get_future().share();
  bridge_->updates.run_manual_update = [released](std::optional<std::string>) -> Result<Json> {
    released.wait();
    return Json{{"state", "idle"}};
  };
  std::vector<std::shared_future<Answer>> checks;
  for (int i = 0; i < 70; ++i) checks.push_back(request({{"action", "desktop.update.check"}}));
  const std::vector<std::shared_future<Answer>> free_calls = {
      request({{"action", "desktop.capabilities"}}),
      call("menu_bar_health", {{"label", "Sensor running"}, {"attention", false}}),
  };
  // The checks are let go only after this: a call that waited behind them would never
  // answer, so the limit is only how long to look.
  const bool answered_meanwhile = answered(free_calls, 20s);
  let_go.set_value();
  EXPECT_TRUE(answered_meanwhile) << "a call waited behind the update checks";
  ASSERT_TRUE(answered(checks, 60s));
  for (const auto& c : checks) EXPECT_EQ(c.get().text, R"({"state":"idle"})");
}

TEST_F(GateWaitTest, BlockingWorkThatThrowsIsAFailedTask) {
  bridge_->host.open_support_mail = []() -> Status { throw std::runtime_error("mail"); };
  bridge_->host.open_dashboard = [](const std::string&) {
    auto work = bridge::BlockingWork::of([]() -> Result<Json> { return Json(nullptr); });
    work.gated = [] { throw std::runtime_error("session"); };
    return work;
  };
  bridge_->updates.update_status_task = []() -> Result<Json> { throw std::runtime_error("status"); };
  const std::vector<std::pair<Json, const char*>> cases = {
      {{{"action", "desktop.support"}}, "Could not open your email app."},
      {{{"action", "desktop.dashboard"}, {"server_url", "http://localhost:8080/"}}, "Could not open your browser."},
      {{{"action", "desktop.update.status"}}, "Cannot read automatic-update status."},
  };
  for (const auto& [action, text] : cases) {
    auto answer = request(action);
    ASSERT_TRUE(answered({answer}, 20s)) << action;
    EXPECT_FALSE(answer.get().ok) << action;
    EXPECT_EQ(answer.get().text, text) << action;
  }
}

}  // namespace
}  // namespace kestrune::app
