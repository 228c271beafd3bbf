/*
 * Unit tests for the bridge state helpers, the per-action time limits and output caps, and the
 * trash progress reporter. Each test builds its own state. The progress tests capture channel
 * messages and log entries through the Recorded helper, so event order, fields and log copies can
 * be compared one by one.
 */
#include "bridge/bridge_state.h"

#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "bridge/bridge_call.h"
#include "bridge/trash_progress.h"

namespace kestrune::bridge {
namespace {

using nlohmann::json;

TEST(EnrollmentPreviews, InvalidationCountsUpAndStopsAtTheMaximum) {
  EnrollmentPreviews previews{0};
  EXPECT_EQ(invalidate_enrollment_preview(previews).value(), 1u);
  EXPECT_EQ(invalidate_enrollment_preview(previews).value(), 2u);

  // Setting the maximum directly shows the call refuses rather than wrapping, and leaves the
  // counter unchanged.
  previews = std::numeric_limits<std::uint64_t>::max();
  auto at_max = invalidate_enrollment_preview(previews);
  ASSERT_FALSE(at_max.has_value());
  EXPECT_EQ(at_max.error(), "Restart the app to preview another enrollment link.");
  EXPECT_EQ(previews.load(), std::numeric_limits<std::uint64_t>::max());
}

TEST(EnrollmentPreviews, ConcurrentInvalidationsEachGetTheirOwnGeneration) {
  EnrollmentPreviews previews{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) ASSERT_TRUE(invalidate_enrollment_preview(previews).has_value());
    });
  }
  for (auto& t : threads) t.join();
  // Four threads times 1000 successful calls: any lost increment would leave the total below 4000.
  EXPECT_EQ(previews.load(), 4000u);
}

TEST(SensorGate, BrokenGateAndStalePreviewAreRefusedAndReleased) {
  SensorGate gate;
  EnrollmentPreviews previews{3};
  {
    // The counter holds 3 but the guard expects 2, so the preview is already stale when the gate
    // is reached.
    auto held = lock_sensor_gate(gate, os::PreviewGuard{&previews, 2});
    ASSERT_FALSE(held.has_value());
    EXPECT_EQ(held.error(), "The enrollment preview was cancelled.");
  }
  // try_lock succeeding proves the refused call's lock was dropped together with its Result.
  EXPECT_TRUE(gate.try_lock().has_value()) << "a refused preview must release the gate";
  EXPECT_TRUE(lock_sensor_gate(gate, os::PreviewGuard{&previews, 3}).has_value());

  gate.break_for_test();
  auto broken = lock_sensor_gate(gate, std::nullopt);
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error(), "Sensor request lock unavailable.");
  // The refusal on a broken gate must also leave the gate free for try_lock.
  EXPECT_TRUE(gate.try_lock().has_value());
}

TEST(SimulationAndCachedStatus, Table) {
  EXPECT_EQ(answer_simulation_request("simulation.status").value(), json({{"enabled", false}}));
  // simulation.Status is refused because the action match is exact and case-sensitive.
  for (const char* action : {"simulation.start", "simulation.stop", "simulation.other", "simulation.Status"}) {
    auto r = answer_simulation_request(action);
    ASSERT_FALSE(r.has_value()) << action;
    EXPECT_EQ(r.error(), "Device simulation is unavailable in this build.");
  }

  const json snapshot = {{"running", true}};
  struct Row {
    std::optional<json> snapshot;
    json update;
    bool served;
  };
  // Only installing or restarting with a snapshot present serves it; other states, a missing state
  // key or no snapshot give none.
  const std::vector<Row> rows = {
      {snapshot, {{"state", "installing"}}, true},
      {snapshot, {{"state", "restarting"}}, true},
      {snapshot, {{"state", "downloading"}}, false},
      {snapshot, {{"state", "idle"}}, false},
      {snapshot, {{"other", "installing"}}, false},
      {std::nullopt, {{"state", "installing"}}, false},
  };
  for (const auto& row : rows) {
    auto served = cached_status_during_update(row.snapshot, row.update);
    EXPECT_EQ(served.has_value(), row.served) << row.update.dump();
    if (served) {
      // A served value must equal the snapshot passed in, unchanged.
      EXPECT_EQ(*served, snapshot);
    }
  }
}

TEST(BridgeLimits, TimeLimitsAndCapsByAction) {
  struct Row {
    const char* action;
    int seconds;
    std::size_t cap;
  };
  // Actions not listed, such as the empty name, fall back to 60 seconds and the smaller cap;
  // usage.summary and alerts.list get eight times that cap.
  const Row rows[] = {
      {"status", 60, 0x100000},          {"proxy.route", 60, 0x100000},
      {"local-runtime.dashboard", 60, 0x100000},
      {"proxy.save", 180, 0x100000},     {"free.connect", 180, 0x100000},
      {"desktop.purge", 180, 0x100000},  {"desktop.remove", 180, 0x100000},
      {"api-key.connect", 180, 0x100000}, {"enrollment.connect", 180, 0x100000},
      {"local-runtime.connect", 180, 0x100000},
      {"desktop.resume", 300, 0x100000}, {"local-runtime.start", 300, 0x100000},
      {"local-runtime.prepare", 1860, 0x100000}, {"local-runtime.docker-setup", 1860, 0x100000},
      {"usage.summary", 60, 0x800000},   {"alerts.list", 60, 0x800000},
      {"", 60, 0x100000},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(bridge_time_limit(row.action).count(), row.seconds) << row.action;
    EXPECT_EQ(bridge_output_cap(row.action), row.cap) << row.action;
  }
}

// Events as the page's channel receives them.
struct Recorded {
  std::vector<json> sent;
  std::vector<std::pair<std::string, json>> logged;

  ProgressSink sink() {
    // Each channel message is JSON text; parsing it lets the test compare individual fields.
    return std::make_shared<std::function<void(std::string)>>(
        [this](std::string text) { sent.push_back(json::parse(text)); });
  }
  ActionLogWriter log() {
    return [this](const std::filesystem::path&, std::string_view action, json fields) {
      logged.emplace_back(std::string(action), std::move(fields));
    };
  }
};

TEST(TrashProgress, FourEventsInOrderToChannelAndLog) {
  Recorded rec;
  {
    // Per the expected events, construction opens a waiting stage. begin_stage completes it before
    // starting locks, and leaving the scope ends the open stage as failed.
    TrashProgress progress(std::filesystem::path("/logs"), rec.sink(), rec.log());
    progress.begin_stage("locks");
  }
  ASSERT_EQ(rec.sent.size(), 4u);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"waiting", "start"}, {"waiting", "complete"}, {"locks", "start"}, {"locks", "failed"}};
  std::uint64_t last_elapsed = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    const auto& e = rec.sent[i];
    EXPECT_EQ(e.at("stage"), expected[i].first);
    EXPECT_EQ(e.at("event"), expected[i].second);
    // Start events carry no ms duration; complete and failed ones do, and it never exceeds
    // elapsed_ms.
    EXPECT_EQ(e.contains("ms"), expected[i].second != "start");
    const auto elapsed = e.at("elapsed_ms").get<std::uint64_t>();
    EXPECT_GE(elapsed, last_elapsed);
    last_elapsed = elapsed;
    if (e.contains("ms")) {
      EXPECT_LE(e.at("ms").get<std::uint64_t>(), elapsed);
    }
    EXPECT_EQ(rec.logged[i].first, "desktop.trash.progress");
    // Each log entry is the same object sent to the channel, under the desktop.trash.progress
    // action.
    EXPECT_EQ(rec.logged[i].second, e);
  }
}

TEST(TrashProgress, StageEndsOnceAndMissingDestinationsAreSkipped) {
  Recorded rec;
  {
    TrashProgress progress(std::nullopt, rec.sink(), rec.log());
    progress.end_stage(true);
    // The second end_stage finds no open stage and emits nothing, so event 2 is the locks start.
    progress.end_stage(false);
    progress.begin_stage("locks");
  }
  ASSERT_EQ(rec.sent.size(), 4u);
  EXPECT_EQ(rec.sent[1].at("event"), "complete");
  EXPECT_EQ(rec.sent[2].at("stage"), "locks");
  EXPECT_EQ(rec.sent[2].at("event"), "start");
  // Without a log directory nothing reaches the log, though the channel still receives every
  // event.
  EXPECT_TRUE(rec.logged.empty()) << "no log directory: nothing logged";

  Recorded log_only;
  { TrashProgress progress(std::filesystem::path("/logs"), nullptr, log_only.log()); }
  EXPECT_EQ(log_only.logged.size(), 2u);
}

}  // namespace
}  // namespace kestrune::bridge
