// The fake sensor: its demo scenario (used by `make run`) answers every action the
// program sends to the sensor, with its time placeholders filled; scripted answers
// advance per call and every call is recorded.

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/build_info_json.h"
#include "bridge/bridge_request.h"
#include "bridge/request.h"
#include "common/testing.h"
#include "os/child_runner.h"

namespace kestrune::bridge {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Builds spawn options for the fake sensor in the given mode, with stdin piped and the demo
// scenario file set through the environment; callers may add or replace environment entries.
os::SpawnOptions demo_sensor(const std::string& mode) {
  os::SpawnOptions options;
  options.program = std::string(KESTRUNE_FAKES_DIR) + "/fake-sensor";
  options.args = {mode};
  options.stdin_mode = os::Stdio::Pipe;
  options.set_env = {{"KESTRUNE_FAKE_SENSOR_SCENARIO",
                      std::string(KESTRUNE_SOURCE_DIR) + "/tests/fakes/sensor/demo-scenario.json"}};
  return options;
}

// Spawns a fresh sensor process for each request, writes the request and returns the parsed reply.
json ask(const json& request) {
  auto child = os::spawn(demo_sensor("desktop-bridge"));
  EXPECT_TRUE(child.has_value());
  auto writer = os::start_request_writer(*child, request);
  // Waits at most 10s for output capped at 1 << 20, passing along the writer started for this
  // request.
  auto output = os::collect_child_output(*child, 10s, 1 << 20, std::nullopt, writer);
  EXPECT_TRUE(output.has_value()) << request.dump();
  // A null reply makes the caller's is_object assertion fail, with the request shown in its
  // message.
  if (!output) return nullptr;
  EXPECT_EQ(output->exit_code, 0u);
  // Parsing without exceptions turns malformed output into a discarded value, which is not an
  // object, instead of throwing.
  return json::parse(output->bytes, nullptr, false);
}

TEST(DemoSensor, AnswersEverySensorAction) {
  // One request per sensor action, with parameters nested under params as the sensor receives
  // them.
  const json requests[] = {
      {{"action", "status"}},
      {{"action", "credits.summary"}},
      {{"action", "free.usage"}},
      {{"action", "posture.summary"}},
      {{"action", "posture.configure"}, {"params", {{"automatic", true}, {"scope", "s"}}}},
      {{"action", "guardrails.summary"}, {"params", {{"days", 7}}}},
      {{"action", "guardrails.denials"}, {"params", {{"days", 1}, {"until", ""}, {"cursor", ""}}}},
      {{"action", "guardrails.check"}, {"params", {{"id", "chk_91c2"}, {"scope", "s"}}}},
      {{"action", "guardrails.review"},
       {"params", {{"id", "chk_91c2"}, {"scope", "s"}, {"label", "false_positive"}, {"note", ""}}}},
      {{"action", "guardrails.configure"}, {"params", {{"agent", "codex"}, {"enabled", true}}}},
      {{"action", "alerts.list"}},
      {{"action", "alerts.received"}, {"params", {{"ids", {"alr_5e07"}}, {"scope", "s"}}}},
      {{"action", "alerts.acknowledge"}, {"params", {{"id", "alr_5e07"}, {"scope", "s"}}}},
      {{"action", "enrollment.preview"}, {"params", {{"link", "https://northwind.kestrune.dev/enroll/x"}}}},
      {{"action", "enrollment.connect"}, {"params", {{"link", "x"}, {"tenant_id", "6a1f3c9e-2b7d-4e58-9c0a-d4e2f7b1a385"}}}},
      {{"action", "free.connect"}},
      {{"action", "google.start"}},
      {{"action", "google.poll"}},
      {{"action", "google.connect"}},
      {{"action", "local-runtime.check"}},
      {{"action", "local-runtime.docker-setup"}},
      {{"action", "local-runtime.prepare"}},
      {{"action", "local-runtime.start"}},
      {{"action", "local-runtime.connect"}, {"params", {{"password", ""}}}},
      {{"action", "local-runtime.credentials"}},
      {{"action", "local-runtime.dashboard"}},
      {{"action", "api-key.connect"}, {"params", {{"api_key", "k"}}}},
      {{"action", "proxy.status"}},
      {{"action", "proxy.test"}, {"params", {{"mode", "direct"}}}},
      {{"action", "proxy.save"}, {"params", {{"mode", "manual"}, {"url", "http://proxy:3128"}, {"bypass", json::array()}, {"username", ""}}}},
      {{"action", "proxy.route"}, {"params", {{"url", "https://releases.kestrune.dev/rollout-v2.json"}}}},
      {{"action", "desktop.update.setup"}},
  };
  for (const json& request : requests) {
    const json reply = ask(request);
    ASSERT_TRUE(reply.is_object()) << request.dump();
    EXPECT_EQ(reply["ok"], true) << request.dump();
    EXPECT_TRUE(reply["data"].is_object()) << request.dump();
    // An unfilled ${...} placeholder anywhere in the reply means the scenario's substitution
    // missed it.
    EXPECT_EQ(reply.dump().find("${"), std::string::npos) << request.dump();
  }
  EXPECT_EQ(ask({{"action", "guardrails.summary"}, {"params", {{"days", 7}}}})["data"]["days"], 7);
  // proxy.save answers with the mode it was given: the call above sent manual, this one sends
  // direct.
  EXPECT_EQ(ask({{"action", "proxy.save"}, {"params", {{"mode", "direct"}}}})["data"]["mode"], "direct");
}

// The page's `setup` reaches the sensor as `desktop.update.setup`, and the page renders
// its reply as the status snapshot: the reply carries the steps and every member of the
// connected device's status, else each automatic setup would show a device that is not
// connected.
TEST(DemoSensor, SetupAnswersWithStepsAndTheStatusSnapshot) {
  // The scenario file is read directly so the setup reply can be compared with the status reply it
  // must contain.
  std::ifstream file(std::string(KESTRUNE_SOURCE_DIR) + "/tests/fakes/sensor/demo-scenario.json");
  const json scenario = json::parse(file, nullptr, false);
  ASSERT_TRUE(scenario.is_object());
  const json& bridge = scenario["desktop-bridge"];
  EXPECT_FALSE(bridge.contains("setup")) << "the sensor is never asked for the action `setup`";
  // Removing the two members that only setup adds must leave exactly the status reply's data.
  json snapshot = bridge["desktop.update.setup"]["reply"]["data"];
  snapshot.erase("steps");
  snapshot.erase("restart_required");
  EXPECT_EQ(snapshot, bridge["status"]["reply"]["data"]);

  // The live reply is then checked for the members the page relies on.
  const json reply = ask({{"action", "desktop.update.setup"}});
  ASSERT_TRUE(reply.is_object());
  EXPECT_EQ(reply["ok"], true);
  const json& data = reply["data"];
  EXPECT_EQ(data["enrolled"], true);
  EXPECT_TRUE(data["restart_required"].is_boolean());
  ASSERT_TRUE(data["steps"].is_array());
  ASSERT_FALSE(data["steps"].empty());
  // Every setup step must report success and list its agents as an array.
  for (const json& step : data["steps"]) {
    EXPECT_TRUE(step["step"].is_string()) << step.dump();
    EXPECT_EQ(step["ok"], true) << step.dump();
    EXPECT_TRUE(step["agents"].is_array()) << step.dump();
  }
}

// The page sends back what the demo's replies gave it (an organisation's identifier,
// check, alert and posture identities): the program must accept each as a real
// sensor's, else the demo's connect, review, alert and posture buttons all fail.
TEST(DemoSensor, RequestsMadeFromItsRepliesAreAccepted) {
  std::ifstream file(std::string(KESTRUNE_SOURCE_DIR) + "/tests/fakes/sensor/demo-scenario.json");
  const json scenario = json::parse(file, nullptr, false);
  ASSERT_TRUE(scenario.is_object());
  const json& bridge = scenario["desktop-bridge"];
  // Identifiers are taken from the scenario's own replies, as the page would send them back.
  const json& preview = bridge["enrollment.preview"]["reply"]["data"];
  const json& alerts = bridge["alerts.list"]["reply"]["data"];
  const json& denials = bridge["guardrails.denials"]["reply"]["data"];
  const json& check = bridge["guardrails.check"]["reply"]["data"];
  const json& posture = bridge["posture.summary"]["reply"]["data"];
  // Page requests keep their fields at top level, unlike the sensor-shaped requests above, which
  // nest them under params.
  const json requests[] = {
      {{"action", "enrollment.connect"}, {"link", "https://northwind.kestrune.dev/enroll/x"},
       {"tenant_id", preview["tenant"]["id"]}},
      {{"action", "alerts.received"}, {"ids", {alerts["items"][0]["id"]}}, {"scope", alerts["scope"]}},
      {{"action", "alerts.acknowledge"}, {"id", alerts["items"][0]["id"]}, {"scope", alerts["scope"]}},
      {{"action", "guardrails.check"}, {"id", denials["items"][0]["id"]}, {"scope", denials["scope"]},
       {"review_version", 1}},
      {{"action", "guardrails.review"}, {"id", check["id"]}, {"scope", check["scope"]}, {"label", "false_positive"},
       {"note", ""}, {"review_version", 1}, {"evidence_sha256", check["evidence_sha256"]},
       {"expected_revision", check["review_revision"]}, {"request_id", "0f1e2d3c-4b5a-4978-8a6b-5c4d3e2f1a0b"}},
      {{"action", "posture.configure"}, {"automatic", true}, {"scope", posture["scope"]}},
  };
  for (const json& request : requests) {
    // read_request decodes the page request, and build_sensor_request turns it into the sensor's
    // form; both must succeed.
    const auto decoded = read_request(request);
    ASSERT_TRUE(decoded.has_value()) << request.dump() << ": " << decoded.error();
    const auto built = build_sensor_request(*decoded);
    EXPECT_TRUE(built.has_value()) << request.dump() << ": " << (built ? "" : built.error());
  }
}

TEST(DemoSensor, UsageHelperAnswersBothPeriodsAndBuildMatches) {
  // The usage helper reads one request per line on stdin and answers each on its own line.
  auto child = os::spawn(demo_sensor("desktop-usage"));
  ASSERT_TRUE(child.has_value());
  ASSERT_TRUE(os::write_all(child->stdin_pipe.get(),
                            "{\"action\":\"usage.summary\",\"params\":{\"days\":1}}\n"
                            "{\"action\":\"usage.summary\",\"params\":{\"days\":30}}\n")
                  .has_value());
  // Closing stdin gives the helper end of input, so it finishes after the two requests.
  child->stdin_pipe.reset();
  // The output cap here is 8 << 20, eight times the one ask uses.
  auto output = os::collect_child_output(*child, 10s, 8 << 20);
  ASSERT_TRUE(output.has_value());
  // The replies are split at the first newline: the day reply before it, the month reply after.
  const auto newline = output->bytes.find('\n');
  const json day = json::parse(output->bytes.substr(0, newline));
  const json month = json::parse(output->bytes.substr(newline + 1));
  // The one-day request answers with hour granularity and 25 entries; the 30-day request answers
  // with 30 entries.
  EXPECT_EQ(day["data"]["series"].size(), 25u);
  EXPECT_EQ(day["data"]["granularity"], "hour");
  EXPECT_EQ(month["data"]["series"].size(), 30u);

  // build-info mode takes no input, so stdin is Null, and its printed JSON must equal this build's
  // own build_info_json.
  os::SpawnOptions info = demo_sensor("build-info");
  info.stdin_mode = os::Stdio::Null;
  auto build = os::spawn(info);
  ASSERT_TRUE(build.has_value());
  auto printed = os::collect_child_output(*build, 10s, 0x4000);
  ASSERT_TRUE(printed.has_value());
  EXPECT_EQ(json::parse(printed->bytes), build_info_json());
}

}  // namespace
}  // namespace kestrune::bridge

namespace kestrune::bridge {
namespace {

// Scripted sequences: the n-th call of an action takes the n-th answer, the last one
// repeating, and every call is recorded with its exact input.
TEST(FakeSensor, SequencesAdvancePerCallAndCallsAreRecorded) {
  // A scenario of its own in a temporary directory, so its call log starts empty.
  const kestrune::testing::TempDir temp("kestrune-fake");
  const std::string dir = temp.path().string();
  {
    std::ofstream scenario(dir + "/scenario.json");
    // status gets a two-answer sequence, not running then running, and calls are logged to
    // calls.jsonl.
    scenario << json{{"log", "calls.jsonl"},
                     {"desktop-bridge",
                      {{"status", json::array({{{"reply", {{"ok", true}, {"data", {{"running", false}}}}}},
                                               {{"reply", {{"ok", true}, {"data", {{"running", true}}}}}}})}}}}
                    .dump();
  }
  std::vector<bool> running;
  // Each call is a separate process, so the sequence position must persist between runs of the
  // sensor.
  for (int i = 0; i < 3; ++i) {
    os::SpawnOptions options = demo_sensor("desktop-bridge");
    options.set_env = {{"KESTRUNE_FAKE_SENSOR_SCENARIO", dir + "/scenario.json"}};
    auto child = os::spawn(options);
    ASSERT_TRUE(child.has_value());
    auto writer = os::start_request_writer(*child, {{"action", "status"}});
    auto output = os::collect_child_output(*child, 10s, 4096, std::nullopt, writer);
    ASSERT_TRUE(output.has_value());
    running.push_back(json::parse(output->bytes)["data"]["running"].get<bool>());
  }
  // The third call reuses the last answer.
  EXPECT_EQ(running, (std::vector<bool>{false, true, true}));
  // The relative log name resolves against the scenario's directory, where it is read back.
  std::ifstream log(dir + "/calls.jsonl");
  int lines = 0;
  for (std::string line; std::getline(log, line); ++lines) {
    const json record = json::parse(line);
    EXPECT_EQ(record["mode"], "desktop-bridge");
    // The recorded stdin is the exact request text, trailing newline included.
    EXPECT_EQ(record["stdin"], "{\"action\":\"status\"}\n");
    // A record's start time must not come after its end time.
    EXPECT_LE(record["started_ns"].get<std::int64_t>(), record["ended_ns"].get<std::int64_t>());
  }
  // One record per call, three in all.
  EXPECT_EQ(lines, 3);
}

}  // namespace
}  // namespace kestrune::bridge

namespace kestrune::bridge {
namespace {

// The demo's states live in marker files below $XDG_DATA_HOME/kestrune-demo: a new
// device answers "not enrolled" until a connect removes its marker; a finished removal
// is reported while its marker exists; the local runtime is found, then connected.
TEST(DemoSensor, StatesFollowTheirMarkerFiles) {
  const kestrune::testing::TempDir temp("kestrune-demo-state");
  // The marker directory sits under the temporary directory that is given to the sensor as
  // XDG_DATA_HOME.
  const std::filesystem::path markers = temp.path() / "kestrune-demo";
  std::filesystem::create_directories(markers);
  auto ask_in = [&](const json& request) {
    os::SpawnOptions options = demo_sensor("desktop-bridge");
    // Appended, not replaced, so the scenario setting from demo_sensor stays.
    options.set_env.push_back({"XDG_DATA_HOME", temp.path().string()});
    auto child = os::spawn(options);
    EXPECT_TRUE(child.has_value());
    auto writer = os::start_request_writer(*child, request);
    auto output = os::collect_child_output(*child, 10s, 1 << 20, std::nullopt, writer);
    EXPECT_TRUE(output.has_value());
    // Only the reply's data member is returned; the checks below read single fields from it.
    return output ? json::parse(output->bytes, nullptr, false)["data"] : json();
  };
  const json status = {{"action", "status"}};
  // With no marker files, the device reports enrolled and no removal state.
  EXPECT_EQ(ask_in(status)["enrolled"], true);
  EXPECT_FALSE(ask_in(status).contains("desktop_removal"));

  std::ofstream(markers / "new-device").close();
  // A new-device marker makes status answer not enrolled.
  EXPECT_EQ(ask_in(status)["enrolled"], false);
  ask_in({{"action", "free.connect"}});
  // free.connect removes that marker, and status reports enrolled again.
  EXPECT_FALSE(std::filesystem::exists(markers / "new-device"));
  EXPECT_EQ(ask_in(status)["enrolled"], true);

  std::ofstream(markers / "removed").close();
  // A removed marker makes status report a complete removal whose retained data path sits under
  // XDG_DATA_HOME.
  EXPECT_EQ(ask_in(status)["desktop_removal"]["state"], "complete");
  EXPECT_EQ(ask_in(status)["desktop_removal"]["retained_data"], (temp.path() / "kestrune-sensor").string());

  const json check = {{"action", "local-runtime.check"}};
  // The local runtime reports existing but not connected until local-runtime.connect runs.
  EXPECT_EQ(ask_in(check)["existing"], true);
  EXPECT_EQ(ask_in(check)["connected"], false);
  ask_in({{"action", "local-runtime.connect"}, {"params", {{"password", "p"}}}});
  EXPECT_EQ(ask_in(check)["connected"], true);
}

}  // namespace
}  // namespace kestrune::bridge
