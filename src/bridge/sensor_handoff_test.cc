/*
 * Drives `hand_off_sensor_with` with a scripted bridge caller and a fake clock, so no process
 * starts and no real time passes. The decision table checks each outcome's exact text and the
 * exact sequence of actions sent. The two further tests check the polling cadence up to the
 * deadline and an early success.
 */
#include "bridge/sensor_handoff.h"

#include <gtest/gtest.h>

#include <deque>

namespace kestrune::bridge {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The failure texts are copied exactly, so any change in wording shows here. The mismatch text
// embeds the version "2.0" that every test passes.
constexpr const char* kReadText = "The app was updated, but sensor status could not be read. Reopen Kestrune to retry.";
constexpr const char* kInvalidText = "The updated sensor returned an invalid status.";
constexpr const char* kSetupText = "The app was updated, but sensor setup needs a retry. Reopen Kestrune to retry.";
constexpr const char* kHealthyText =
    "The app was updated, but its background sensor did not become healthy. Reopen Kestrune to retry.";
constexpr const char* kMismatchText =
    "The running sensor does not match Kestrune 2.0. Stop the manually started sensor or enable managed setup, "
    "then retry.";

// A scripted sensor: answers each request from a queue, records the actions asked for.
struct ScriptedSensor {
  // Replies are consumed front first. Once the queue is empty, every further call fails with "no
  // more replies".
  std::deque<Result<json>> replies;
  // Records every action asked for, including calls made after the replies ran out.
  std::vector<std::string> actions;

  BridgeCaller caller() {
    // `at` throws when a request has no `action`; every request the hand-off sends has one.
    return [this](json request) -> Result<json> {
      actions.push_back(request.at("action").get<std::string>());
      if (replies.empty()) return fail("no more replies");
      auto r = replies.front();
      replies.pop_front();
      return r;
    };
  }
};

// A clock that advances only when the hand-off sleeps.
struct FakeClock {
  // Starts at the steady clock's epoch, and only the sleep callback moves it.
  std::chrono::steady_clock::time_point t{};
  int sleeps = 0;
  HandOffClock clock() {
    return HandOffClock{[this] { return t; }, [this](std::chrono::seconds s) {
                          t += s;
                          ++sleeps;
                        }};
  }
};

// One case of the table: the replies in order, the expected failure text, and the exact actions
// sent.
struct Row {
  const char* name;
  std::vector<Result<json>> replies;
  const char* expected;  // nullptr: success
  std::vector<std::string> actions;
};

TEST(SensorHandOff, DecisionTable) {
  const json running_ok = {{"enrolled", true}, {"running", true}, {"service_version", "2.0"}};
  const json steps_ok = {{"steps", json::array({{{"ok", true}}})}};
  // An enrolled sensor without `foreground` is always set up, even when it already runs 2.0. A
  // foreground sensor still faces the version check, so a numeric version fails.
  const std::vector<Row> rows = {
      {"not enrolled, stopped", {json{{"enrolled", false}}}, nullptr, {"status"}},
      {"not enrolled, running another version",
       {json{{"enrolled", false}, {"running", true}, {"service_version", "1.9"}}},
       kMismatchText,
       {"status"}},
      {"foreground with the expected version",
       {json{{"enrolled", true}, {"foreground", true}, {"running", true}, {"service_version", "2.0"}}},
       nullptr,
       {"status"}},
      {"foreground with a number as version",
       {json{{"enrolled", true}, {"foreground", true}, {"running", true}, {"service_version", 2}}},
       kMismatchText,
       {"status"}},
      {"enrolled: setup even when already right", {running_ok, steps_ok, running_ok}, nullptr,
       {"status", "desktop.update.setup", "status"}},
      {"empty steps succeed", {json{{"enrolled", true}, {"foreground", false}}, json{{"steps", json::array()}}, running_ok},
       nullptr, {"status", "desktop.update.setup", "status"}},
      {"setup without steps", {json{{"enrolled", true}}, json::object()}, kSetupText, {"status", "desktop.update.setup"}},
      {"setup step not ok", {json{{"enrolled", true}}, json{{"steps", json::array({{{"ok", false}}})}}}, kSetupText,
       {"status", "desktop.update.setup"}},
      {"setup step without ok", {json{{"enrolled", true}}, json{{"steps", json::array({json::object()})}}}, kSetupText,
       {"status", "desktop.update.setup"}},
      {"setup call fails", {json{{"enrolled", true}}, fail("sensor text")}, kSetupText,
       {"status", "desktop.update.setup"}},
      {"status not an object", {json::array()}, kInvalidText, {"status"}},
      {"enrolled missing", {json{{"running", true}}}, kInvalidText, {"status"}},
      {"enrolled as text", {json{{"enrolled", "true"}}}, kInvalidText, {"status"}},
      {"first read fails with the sensor's own text", {fail("sensor says no")}, kReadText, {"status"}},
      {"read fails while waiting", {json{{"enrolled", true}}, steps_ok, fail("gone")}, kReadText,
       {"status", "desktop.update.setup", "status"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row gets fresh replies and a fresh clock, so no state carries over between rows.
    ScriptedSensor sensor{{row.replies.begin(), row.replies.end()}, {}};
    FakeClock clock;
    const auto result = hand_off_sensor_with(sensor.caller(), "2.0", 120s, clock.clock());
    if (row.expected == nullptr) {
      EXPECT_TRUE(result.has_value()) << result.error();
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), row.expected);
    }
    EXPECT_EQ(sensor.actions, row.actions);
  }
}

TEST(SensorHandOff, WaitsEveryTwoSecondsUntilTheDeadline) {
  ScriptedSensor sensor;
  sensor.replies.push_back(json{{"enrolled", true}});
  sensor.replies.push_back(json{{"steps", json::array()}});
  // The 100 replies exceed the 61 reads the wait can make, so the failure comes from the deadline
  // and not from the queue running out.
  for (int i = 0; i < 100; ++i) sensor.replies.push_back(json{{"running", true}, {"service_version", "1.9"}});
  FakeClock clock;
  const auto result = hand_off_sensor_with(sensor.caller(), "2.0", 120s, clock.clock());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), kHealthyText);
  // Reads at 0, 2, ..., 120 s: the first read at the deadline ends the wait.
  EXPECT_EQ(clock.sleeps, 60);
  // Two calls come before the wait (the first status and the setup), then the 61 status reads.
  EXPECT_EQ(sensor.actions.size(), 2u + 61u);
}

TEST(SensorHandOff, BecomesHealthyPartWay) {
  ScriptedSensor sensor;
  // `foreground` as the string "yes" is not true, so setup runs. The first poll finds the sensor
  // stopped, one 2 s sleep follows, and the second poll sees 2.0.
  sensor.replies.push_back(json{{"enrolled", true}, {"foreground", "yes"}});
  sensor.replies.push_back(json{{"steps", json::array({{{"ok", true}}, {{"ok", true}}})}});
  sensor.replies.push_back(json{{"running", false}});
  sensor.replies.push_back(json{{"running", true}, {"service_version", "2.0"}});
  FakeClock clock;
  EXPECT_TRUE(hand_off_sensor_with(sensor.caller(), "2.0", 120s, clock.clock()).has_value());
  EXPECT_EQ(clock.sleeps, 1);
}

}  // namespace
}  // namespace kestrune::bridge
