// The bridge against the fake sensor executable: real children, real pipes.

#include <signal.h>
#include <unistd.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <set>
#include <mutex>
#include <thread>

#include "bridge/bridge_call.h"
#include "bridge/run_request.h"
#include "bridge/sensor_request.h"
#include "bridge/usage_helper.h"
#include "common/testing.h"
#include "install/storage/locks.h"
#include "os/process.h"

namespace kestrune::bridge {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::TempDir;
using namespace std::chrono_literals;

// Every test but the usage-helper test runs this executable directly; KESTRUNE_FAKES_DIR is a
// macro defined outside this file.
const fs::path kFakeSensor = fs::path(KESTRUNE_FAKES_DIR) / "fake-sensor";
// Answered by the fixture's operation lock while operation_busy_ is set; the last test expects the
// same text when the real lock is held by another process.
constexpr const char* kBusy = "A desktop update or sensor operation is in progress. Try again shortly.";

// A scenario folder for the fake sensor, with the program's services wired to it.
class FakeSensorTest : public ::testing::Test {
 protected:
  // Writes an empty scenario before pointing the fake at it, then wires each host service to
  // record into the fixture instead of acting.
  void SetUp() override {
    sensor_ = kFakeSensor;
    scenario({});
    ::setenv("KESTRUNE_FAKE_SENSOR_SCENARIO", (dir_ / "scenario.json").c_str(), 1);
    // Reads sensor_ at call time, so a test that changes sensor_ after SetUp, as the usage-helper
    // test does, is seen by later requests.
    app_.host.verified_sensor = [this]() -> Result<fs::path> { return sensor_; };
    app_.host.log_dir = [this]() -> std::optional<fs::path> { return dir_ / "logs"; };
    // Guarded by log_mutex_ because the concurrency test runs requests on several threads that may
    // log at once.
    app_.host.append_log = [this](const fs::path&, std::string_view action, json fields) {
      std::lock_guard<std::mutex> lock(log_mutex_);
      fields["action"] = action;
      log_.push_back(std::move(fields));
    };
    app_.host.record_action = [this](std::string_view action, std::chrono::steady_clock::time_point,
                                     const kestrune::Status& outcome) {
      std::lock_guard<std::mutex> lock(log_mutex_);
      // One record per bridged request: its action, whether it succeeded, and the error text or
      // null on success.
      log_.push_back(json{{"action", action}, {"ok", outcome.has_value()},
                          {"error", outcome ? json(nullptr) : json(outcome.error())}});
    };
    // Refuses with kBusy while operation_busy_ is set; otherwise it returns a small owned object
    // for the caller to hold in place of a real lock.
    app_.host.open_operation_lock = [this]() -> Result<std::shared_ptr<void>> {
      if (operation_busy_) return fail(kBusy);
      return std::make_shared<int>(0);
    };
    // Records instead of opening, so a test can compare opened_ with the browser and folder
    // openings it expects.
    app_.host.open_google_sign_in = [this](const std::string& url) -> kestrune::Status {
      opened_.push_back("browser " + url);
      return {};
    };
    // Same for folders, with the "folder " prefix.
    app_.host.open_config_folder = [this](const std::string& path) -> kestrune::Status {
      opened_.push_back("folder " + path);
      return {};
    };
  }
  // Stops any usage helper a test left running, so no helper child outlives the fixture.
  void TearDown() override {
    stop_usage_helper(app_.usage);
    ::unsetenv("KESTRUNE_FAKE_SENSOR_SCENARIO");
  }

  void scenario(json s) {
    // Every scenario names the call log, so records() always has calls.jsonl in dir_ to read.
    s["log"] = "calls.jsonl";
    testing::write_file(dir_ / "scenario.json", s.dump());
  }
  // The records of a mode. The fake appends a record after it has answered, so this
  // waits until at least `at_least` are there (giving up after 30 s).
  std::vector<json> calls(const std::string& mode, std::size_t at_least = 0) const {
    // Polls every 10 ms. For example, calls("desktop-usage", 5) returns once a fifth record
    // appears, or whatever is there after 30 s, so a missing record makes the caller's check fail
    // instead of hanging.
    const auto until = std::chrono::steady_clock::now() + 30s;
    for (;;) {
      auto out = records(mode);
      if (out.size() >= at_least || std::chrono::steady_clock::now() >= until) return out;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  std::vector<json> records(const std::string& mode) const {
    std::vector<json> out;
    for (const auto& line : testing::read_lines(dir_ / "calls.jsonl")) {
      // A line that is not JSON, or a record without "mode", throws and fails the test.
      auto record = json::parse(line);
      if (record.at("mode") == mode) out.push_back(record);
    }
    return out;
  }
  // The generation is left empty unless a preview test passes one.
  Result<json> run(json request, std::optional<std::uint64_t> generation = std::nullopt) {
    return run_sensor_request(app_, std::move(request), generation, nullptr);
  }

  // Declared first, so it is destroyed last, after app_ and everything that may still use the
  // folder.
  TempDir dir_{"kestrune-bridge"};
  fs::path sensor_;
  BridgeApp app_;
  bool operation_busy_ = false;
  std::mutex log_mutex_;
  std::vector<json> log_;
  std::vector<std::string> opened_;
};

// One row of the reply-judging table: the action, the fake's behaviour for it, and the whole
// expected result, value or failure text.
struct CallRow {
  const char* name;
  const char* action;
  json behaviour;
  Result<json> expected;
};

// About 200 KB, inside every size cap; copying a value this deep would exhaust the stack.
const std::string deep_reply =
    "{\"ok\":true,\"data\":" + std::string(100'000, '[') + std::string(100'000, ']') + "}\n";

TEST_F(FakeSensorTest, BridgeCallJudgesRepliesStrictly) {
  using namespace std::string_literals;
  // 2 MiB exceeds the 0x100000-byte (1 MiB) cap of `status` but fits the 0x800000-byte (8 MiB) cap
  // of `alerts.list`.
  const std::string two_mib(2 * 1024 * 1024, 'a');
  const std::vector<CallRow> rows = {
      {"ok without data is null", "status", {{"reply", {{"ok", true}}}}, json(nullptr)},
      {"ok with data", "status", {{"reply", {{"ok", true}, {"data", {{"a", 1}}}}}}, json{{"a", 1}}},
      {"ok but exit 1", "status", {{"reply", {{"ok", true}, {"data", 1}}}, {"exit", 1}},
       fail("The sensor operation failed.")},
      {"error text even when empty", "status", {{"reply", {{"ok", false}, {"error", ""}}}}, fail("")},
      {"error text with exit 3", "status", {{"reply", {{"ok", false}, {"error", "Sensor says no."}}}, {"exit", 3}},
       fail("Sensor says no.")},
      {"ok as a string", "status", {{"reply", {{"ok", "true"}, {"data", 1}}}}, fail("The sensor operation failed.")},
      {"array reply", "status", {{"reply", json::array({1, 2})}}, fail("The sensor operation failed.")},
      {"number reply", "status", {{"reply", 7}}, fail("The sensor operation failed.")},
      {"two documents", "status", {{"stdout", "{\"ok\":true}\n{\"ok\":true}\n"}},
       fail("Sensor returned an invalid response.")},
      {"empty output", "status", {{"stdout", ""}}, fail("Sensor returned an invalid response.")},
      {"crash after a good reply", "status", {{"reply", {{"ok", true}}}, {"crash", true}},
       fail("The sensor operation failed.")},
      {"2 MiB status is too much", "status", {{"reply", {{"ok", true}, {"data", two_mib}}}},
       fail("Sensor response exceeded the size limit.")},
      // What the JSON library alone would let through.
      {"NUL byte after a good reply", "status", {{"stdout", "{\"ok\":true,\"data\":1}\n"s + '\0' + "{}"}},
       fail("Sensor returned an invalid response.")},
      {"byte-order mark", "status", {{"stdout", "\xEF\xBB\xBF{\"ok\":true}"}},
       fail("Sensor returned an invalid response.")},
      {"status data nested 100,000 deep", "status", {{"stdout", deep_reply}},
       fail("Sensor returned an invalid response.")},
      {"alert data nested 100,000 deep", "alerts.list", {{"stdout", deep_reply}},
       fail("Sensor returned an invalid response.")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row rewrites the scenario; every call starts a new child, which reads it afresh.
    scenario({{"desktop-bridge", {{row.action, row.behaviour}}}});
    auto result = call_sensor_bridge(sensor_, json{{"action", row.action}}, std::nullopt);
    EXPECT_EQ(result, row.expected);
  }

  // The same 2 MiB string passes under `alerts.list`, whose cap is 8 MiB.
  scenario({{"desktop-bridge", {{"alerts.list", {{"reply", {{"ok", true}, {"data", two_mib}}}}}}}});
  auto big = call_sensor_bridge(sensor_, json{{"action", "alerts.list"}}, std::nullopt);
  ASSERT_TRUE(big.has_value()) << big.error();
  EXPECT_EQ(big->get<std::string>().size(), two_mib.size());

  // The request reaches the sensor as one compact line with sorted keys.
  scenario({{"desktop-bridge", {{"proxy.test", {{"reply", {{"ok", true}}}}}}}});
  // The keys are given out of order; the expected stdin shows them sorted, as nlohmann::json keeps
  // object keys in sorted order.
  ASSERT_TRUE(call_sensor_bridge(sensor_, json{{"params", {{"url", "http://p:1"}, {"mode", "manual"}}},
                                                 {"action", "proxy.test"}},
                                 std::nullopt));
  // One record per table row, plus the `alerts.list` call and this one: 16 + 2 = 18, and the last
  // is this request.
  EXPECT_EQ(calls("desktop-bridge", rows.size() + 2).back().at("stdin"),
            "{\"action\":\"proxy.test\",\"params\":{\"mode\":\"manual\",\"url\":\"http://p:1\"}}\n");
}

TEST_F(FakeSensorTest, MissingExecutableGivesTheSystemError) {
  // The lookup in start_failure finds the number whose system message matches the spawn error,
  // here 2, so the text ends "(os error 2)".
  auto result = call_sensor_bridge(dir_ / "absent.exe", json{{"action", "status"}}, std::nullopt);
  EXPECT_EQ(result, Result<json>(fail("Cannot start the sensor: No such file or directory (os error 2)")));
}

TEST_F(FakeSensorTest, SensorThatNeverReadsItsInputCannotHoldTheCall) {
  // A request far larger than a pipe holds, to a sensor that answers without reading.
  scenario({{"desktop-bridge", {{"*", {{"read_stdin", false}, {"reply", {{"ok", true}, {"data", 5}}}}}}}});
  // Four MiB is far beyond what the pipe takes, so call_sensor_bridge hands the request to the
  // writer thread instead of writing it at once.
  const std::string big(4 * 1024 * 1024, 'p');
  auto result = call_sensor_bridge(sensor_, json{{"action", "api-key.connect"}, {"params", {{"api_key", big}}}},
                                   std::nullopt);
  // The reply arrived; the unread request could not be sent, which ends the call.
  EXPECT_EQ(result, Result<json>(fail("Cannot send the sensor request.")));
}

TEST_F(FakeSensorTest, PreviewInvalidationCancelsARunningPreviewAndKillsItsTree) {
  const fs::path pid_file = dir_ / "grandchild.pid";
  scenario({{"desktop-bridge",
             {{"enrollment.preview",
               {{"grandchild", {{"pid_file", pid_file.string()}}}, {"hang", true}}}}}});
  // Runs the preview on another thread with generation 0, so the main thread can cancel it while
  // the fake hangs.
  auto pending = std::async(std::launch::async, [&] {
    return run(json{{"action", "enrollment.preview"}, {"params", {{"link", "x"}}}}, 0);
  });
  // The pid file is written by the fake's own child, so this waits until the process tree exists
  // before cancelling.
  ASSERT_GT(testing::read_pid(pid_file), 0) << "the preview's sensor never started its child";
  // Invalidating advances the preview generation, which cancels the preview still running.
  ASSERT_TRUE(invalidate_enrollment_preview(app_.previews).has_value());
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready) << "the preview kept waiting for its child";
  EXPECT_EQ(pending.get(), Result<json>(fail("The enrollment preview was cancelled.")));
  const pid_t grandchild = std::stoi(testing::read_file(pid_file));
  // The grandchild must be gone too, not only the direct child.
  EXPECT_FALSE(os::process_alive(grandchild));
  // A stale generation is refused before the gate and starts nothing.
  const auto before = calls("desktop-bridge").size();
  // Generation 0 is now stale, so this request is refused at once; the unchanged record count
  // shows it started no child.
  EXPECT_EQ(run(json{{"action", "enrollment.preview"}}, 0), Result<json>(fail("The enrollment preview was cancelled.")));
  EXPECT_EQ(calls("desktop-bridge").size(), before);
}

TEST_F(FakeSensorTest, ConcurrentRequestsRunOneAfterTheOtherWhileSimulationAnswersAtOnce) {
  // Every action takes 300 ms, long enough for the two requests below to contend for the gate.
  scenario({{"desktop-bridge", {{"*", {{"delay_ms", 300}, {"reply", {{"ok", true}, {"data", json::object()}}}}}}}});
  auto first = std::async(std::launch::async, [&] { return run(json{{"action", "status"}}); });
  auto second = std::async(std::launch::async, [&] { return run(json{{"action", "posture.summary"}}); });
  {
    // While the gate is held, device simulation still answers at once.
    auto held = app_.gate.lock();
    // Sent while this thread holds the gate; it must answer without it.
    auto simulated = std::async(std::launch::async, [&] { return run(json{{"action", "simulation.status"}}); });
    // The gate is held until this answers: the limit is only how long to look.
    ASSERT_EQ(simulated.wait_for(60s), std::future_status::ready);
    // The answer comes from the program itself; the later count of exactly two bridge records
    // shows it started no sensor.
    EXPECT_EQ(simulated.get(), Result<json>(json{{"enabled", false}}));
  }
  ASSERT_TRUE(first.get().has_value());
  ASSERT_TRUE(second.get().has_value());
  auto records = calls("desktop-bridge", 2);
  ASSERT_EQ(records.size(), 2u);
  std::sort(records.begin(), records.end(),
            [](const json& a, const json& b) { return a.at("started_ns") < b.at("started_ns"); });
  // The earlier request ended before the later one started, so the two never overlapped in the
  // sensor.
  EXPECT_LE(records[0].at("ended_ns").get<std::int64_t>(), records[1].at("started_ns").get<std::int64_t>());
}

TEST_F(FakeSensorTest, StatusSnapshotDuringAnUpdate) {
  json update_status = {{"state", "installing"}, {"latest", "2.0"}, {"error", nullptr}};
  // Captures update_status by reference, so the state changes made later in this test reach every
  // later request.
  app_.updates.update_status_for_sensor = [&] { return std::optional<json>(update_status); };
  const json status = {{"running", true}};
  scenario({{"desktop-bridge",
             {{"status", json::array({{{"reply", {{"ok", true}, {"data", status}}}}, {{"reply", {{"ok", false}, {"error", "down"}}}}})},
              {"*", {{"reply", {{"ok", true}, {"data", json::object()}}}}}}}});

  // No status yet: the busy text.
  operation_busy_ = true;
  // The lock is refused and no status has succeeded yet, so there is nothing to answer with.
  EXPECT_EQ(run(json{{"action", "status"}}), Result<json>(fail(kBusy)));

  operation_busy_ = false;
  auto live = run(json{{"action", "status"}});
  ASSERT_TRUE(live.has_value());
  // The sensor's status data gets the update status merged in as `desktop_update`.
  EXPECT_EQ(*live, (json{{"running", true}, {"desktop_update", update_status}}));

  // A failing status leaves the snapshot as it was.
  EXPECT_EQ(run(json{{"action", "status"}}), Result<json>(fail("down")));

  operation_busy_ = true;
  // With the lock refused again, the last good status is answered, marked with status_cached in
  // its update member.
  auto cached = run(json{{"action", "status"}});
  ASSERT_TRUE(cached.has_value());
  json expected_update = update_status;
  expected_update["status_cached"] = true;
  EXPECT_EQ(*cached, (json{{"running", true}, {"desktop_update", expected_update}}));

  update_status["state"] = "downloading";
  // A `downloading` update refuses even the cached status; `restarting` below is served from it.
  EXPECT_EQ(run(json{{"action", "status"}}), Result<json>(fail(kBusy)));
  update_status["state"] = "restarting";
  EXPECT_TRUE(run(json{{"action", "status"}}).has_value());
  // Only `status` has a snapshot to fall back on; other actions are refused while the lock is
  // held.
  EXPECT_EQ(run(json{{"action", "alerts.list"}}), Result<json>(fail(kBusy)));

  // Another action empties the snapshot before the sensor is asked, even when the
  // identity check then fails.
  operation_busy_ = false;
  app_.host.verified_sensor = []() -> Result<fs::path> { return fail("The bundled sensor does not match."); };
  // This non-status request empties the snapshot, so the next busy status below has nothing
  // cached.
  EXPECT_EQ(run(json{{"action", "alerts.list"}}), Result<json>(fail("The bundled sensor does not match.")));
  operation_busy_ = true;
  EXPECT_EQ(run(json{{"action", "status"}}), Result<json>(fail(kBusy)));
}

TEST_F(FakeSensorTest, RepliesThatOpenTheBrowserOrAFolder) {
  struct Row {
    const char* action;
    json data;
    Result<json> expected;
    std::vector<std::string> opened;
  };
  // A string verification_uri opens the browser and is answered unchanged; a missing one fails; a
  // non-string one with status `done` is answered unchanged and opens nothing. A configuration
  // path opens its folder and answers an empty object.
  const std::vector<Row> rows = {
      {"google.start", {{"status", "pending"}, {"verification_uri", "https://c/x"}},
       json{{"status", "pending"}, {"verification_uri", "https://c/x"}}, {"browser https://c/x"}},
      {"google.start", {{"status", "pending"}}, fail("Invalid Google sign-in address."), {}},
      {"google.start", {{"status", "done"}, {"verification_uri", 5}}, json{{"status", "done"}, {"verification_uri", 5}},
       {}},
      {"guardrails.configuration", {{"path", "/home/u/.codex/config.toml"}}, json::object(),
       {"folder /home/u/.codex/config.toml"}},
      {"guardrails.configuration", {{"other", 1}}, fail("Missing configuration path."), {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.action);
    opened_.clear();
    scenario({{"desktop-bridge", {{row.action, {{"reply", {{"ok", true}, {"data", row.data}}}}}}}});
    EXPECT_EQ(run(json{{"action", row.action}}), row.expected);
    EXPECT_EQ(opened_, row.opened);
  }
}

TEST_F(FakeSensorTest, UsageHelperIsReusedAndRestarted) {
  // A copy of the sensor, so that the test can replace the file.
  sensor_ = dir_ / "kestrune.exe";
  // A copy in the test folder, so the test can later move another file over it.
  fs::copy_file(kFakeSensor, sensor_);
  const json reply = {{"ok", true}, {"data", {{"days", 7}}}};
  scenario({{"desktop-usage", {{"usage.summary", {{"reply", reply}}}}}});
  const json request = {{"action", "usage.summary"}, {"params", {{"days", 7}}}};
  for (int i = 0; i < 3; ++i) EXPECT_EQ(run(request), Result<json>(json{{"days", 7}}));
  // The fake appends its record after it has answered: wait for the n-th record.
  std::size_t answered = 3;
  auto pids = [&] {
    std::set<int> out;
    for (const auto& r : calls("desktop-usage", answered)) out.insert(r.at("pid").get<int>());
    return out;
  };
  // Three summaries were answered by one process.
  EXPECT_EQ(pids().size(), 1u) << "three summaries, one helper";

  // A replaced executable: the next request starts a new helper.
  // (as an update does: a new file moved over the old one; the running file itself
  // cannot be written).
  fs::copy_file(kFakeSensor, dir_ / "new.exe");
  {
    // The appended bytes make the new file differ from the one the running helper was started
    // from.
    std::ofstream grow(dir_ / "new.exe", std::ios::app | std::ios::binary);
    grow << "padding";
  }
  // The rename replaces the executable the helper was started from; the next request must start a
  // new helper.
  fs::rename(dir_ / "new.exe", sensor_);
  EXPECT_TRUE(run(request).has_value());
  answered = 4;
  EXPECT_EQ(pids().size(), 2u);

  // A helper that exits after its reply is replaced at the next request.
  scenario({{"desktop-usage", {{"usage.summary", {{"reply", reply}, {"exit", 0}}}}}});
  // Stopping the helper makes the next request start one that reads the new scenario, which exits
  // after each reply.
  stop_usage_helper(app_.usage);
  EXPECT_TRUE(run(request).has_value());
  // The fifth record belongs to the helper that exits after answering.
  const pid_t exiting = calls("desktop-usage", 5).back().at("pid").get<int>();
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (os::process_alive(exiting) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(os::process_alive(exiting));
  // This request finds the helper gone and starts another, the fourth distinct process after the
  // original, the replacement and the exiting one.
  EXPECT_TRUE(run(request).has_value());
  answered = 6;
  EXPECT_EQ(pids().size(), 4u);
}

TEST_F(FakeSensorTest, UsageReplyLinesAreCappedAndJudged) {
  using namespace std::string_literals;
  auto padded = [](std::size_t total) {
    // The line is padded to exactly `total` bytes, newline included: the 21-byte object, then
    // total - 21 - 1 spaces, then the line feed.
    std::string line = "{\"ok\":true,\"data\":{}}";
    line.append(total - line.size() - 1, ' ');
    line.push_back('\n');
    return line;
  };
  struct Row {
    const char* name;
    json behaviour;
    Result<json> expected;
  };
  const std::vector<Row> rows = {
      {"exactly the limit", {{"stdout", padded(kUsageLineLimit)}}, json::object()},
      {"one byte more", {{"stdout", padded(kUsageLineLimit + 1)}}, fail("Usage response exceeded the size limit.")},
      {"no final line feed", {{"stdout", "{\"ok\":true,\"data\":{}}"}, {"exit", 0}},
       fail("The usage helper returned an incomplete response.")},
      {"empty line", {{"stdout", "\n"}}, fail("The usage helper returned an invalid response.")},
      {"data null", {{"reply", {{"ok", true}, {"data", nullptr}}}}, fail("The usage helper returned an invalid response.")},
      {"data array", {{"reply", {{"ok", true}, {"data", json::array()}}}},
       fail("The usage helper returned an invalid response.")},
      {"error text", {{"reply", {{"ok", false}, {"error", "No usage yet."}}}}, fail("No usage yet.")},
      {"exits without a reply", {{"stdout", ""}, {"exit", 0}}, fail("The usage helper stopped responding.")},
      {"NUL byte inside the line", {{"stdout", "{\"ok\":true,\"data\":{}}"s + '\0' + "x\n"}},
       fail("The usage helper returned an invalid response.")},
      {"byte-order mark", {{"stdout", "\xEF\xBB\xBF{\"ok\":true,\"data\":{}}\n"}},
       fail("The usage helper returned an invalid response.")},
      {"data nested 100,000 deep", {{"stdout", deep_reply}}, fail("The usage helper returned an invalid response.")},
  };
  const json request = {{"action", "usage.summary"}, {"params", {{"days", 1}}}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    scenario({{"desktop-usage", {{"usage.summary", row.behaviour}}}});
    // Each row gets a fresh helper that reads that row's scenario.
    stop_usage_helper(app_.usage);
    EXPECT_EQ(run(request), row.expected);
  }
}

TEST_F(FakeSensorTest, SensorRequestCommandLogsAndAnswersLocally) {
  scenario({{"desktop-bridge", {{"status", json::array({{{"reply", {{"ok", true}}}}, {{"reply", {{"ok", false}, {"error", "Sensor stopped."}}}}})},
                                {"*", {{"reply", {{"ok", true}, {"data", json::object()}}}}}}}});
  auto request = [](json value) { return read_request(value).value(); };

  // Only the `main` window may send requests.
  EXPECT_EQ(sensor_request(app_, "other", request({{"action", "desktop.capabilities"}}), nullptr),
            Result<json>(fail("Unknown application window.")));
  EXPECT_EQ(sensor_request(app_, "main", request({{"action", "desktop.capabilities"}}), nullptr),
            Result<json>(json::parse(R"({"native_uninstaller":true,"removal_supported":true})")));
  EXPECT_EQ(sensor_request(app_, "main", request({{"action", "enrollment.preview.invalidate"}}), nullptr),
            Result<json>(json{{"generation", 1}}));
  EXPECT_EQ(sensor_request(app_, "main", request({{"action", "enrollment.preview.invalidate"}}), nullptr),
            Result<json>(json{{"generation", 2}}));
  EXPECT_EQ(sensor_request(app_, "main", request({{"action", "desktop.update.cancel"}}), nullptr),
            Result<json>(fail("There is no cancellable update running.")));
  EXPECT_EQ(sensor_request(app_, "main", request({{"action", "desktop.update.status"}}), nullptr),
            Result<json>(json(nullptr)));
  // These actions are answered in the program: none is logged and none starts the sensor.
  EXPECT_TRUE(log_.empty());
  EXPECT_TRUE(calls("desktop-bridge").empty()) << "none of these reaches the sensor";

  EXPECT_TRUE(sensor_request(app_, "main", request({{"action", "status"}}), nullptr).has_value());
  // A failed status is logged below; a successful one is not.
  EXPECT_TRUE(log_.empty()) << "a successful status leaves no line";
  EXPECT_EQ(sensor_request(app_, "main", request({{"action", "status"}}), nullptr),
            Result<json>(fail("Sensor stopped.")));
  EXPECT_TRUE(sensor_request(app_, "main", request({{"action", "setup"}}), nullptr).has_value());
  EXPECT_TRUE(sensor_request(app_, "main", request({{"action", "simulation.status"}}), nullptr).has_value());
  ASSERT_EQ(log_.size(), 3u);
  EXPECT_EQ(log_[0].at("action"), "status");
  EXPECT_EQ(log_[0].at("ok"), false);
  EXPECT_EQ(log_[0].at("error"), "Sensor stopped.");
  // `setup` is logged under the action name desktop.update.setup.
  EXPECT_EQ(log_[1].at("action"), "desktop.update.setup");
  EXPECT_EQ(log_[1].at("error"), nullptr);
  EXPECT_EQ(log_[2].at("action"), "simulation.status");
}

TEST_F(FakeSensorTest, TrashReportsFourEventsAndIsRefused) {
  std::vector<json> events;
  auto sink = std::make_shared<std::function<void(std::string)>>(
      [&](std::string text) { events.push_back(json::parse(text)); });
  auto request = read_request(json{{"action", "desktop.trash"}, {"delete_data", true}}).value();
  // The removal is refused, yet the progress channel still receives four events, the last a
  // failure at the `locks` stage.
  EXPECT_EQ(sensor_request(app_, "main", request, sink),
            Result<json>(fail("Use the Windows uninstaller to remove Kestrune.")));
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[3].at("stage"), "locks");
  EXPECT_EQ(events[3].at("event"), "failed");
  std::vector<json> progress_lines;
  for (const auto& line : log_) {
    if (line.at("action") == "desktop.trash.progress") progress_lines.push_back(line);
  }
  // Each event is also logged as a progress line, and the request itself is logged last.
  EXPECT_EQ(progress_lines.size(), 4u);
  EXPECT_EQ(log_.back().at("action"), "desktop.trash");
  EXPECT_TRUE(calls("desktop-bridge").empty());

  // Any other action lets the channel go unused.
  events.clear();
  // Actions other than the trash leave the progress channel unused.
  EXPECT_TRUE(sensor_request(app_, "main", read_request(json{{"action", "simulation.status"}}).value(), sink));
  EXPECT_TRUE(events.empty());
}

TEST_F(FakeSensorTest, OperationLockHeldByAnotherProcessRefusesTheRequest) {
  // The real update directory and operation.lock, below this test's own data folder.
  ::setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
  app_.host.open_operation_lock = []() -> Result<std::shared_ptr<void>> {
    // Takes the real operation lock and keeps it alive through the returned shared pointer.
    auto lock = install::open_operation_lock();
    if (!lock) return fail(lock.error());
    return std::static_pointer_cast<void>(std::make_shared<install::LockFile>(std::move(*lock)));
  };
  scenario({{"desktop-bridge", {{"*", {{"reply", {{"ok", true}, {"data", json::object()}}}}}}}});

  os::SpawnOptions options;
  options.program = std::string(KESTRUNE_TOOLS_DIR) + "/update-storage";
  options.args = {"lock", "operation.lock"};
  options.stdout_mode = os::Stdio::Pipe;
  auto holder = os::spawn(options);
  ASSERT_TRUE(holder.has_value());
  char byte = 0;
  // The holder writes one byte once it holds the lock, so the request below is made while the lock
  // is surely taken.
  ASSERT_EQ(::read(holder->stdout_pipe.get(), &byte, 1), 1) << "the holder reports once it holds the lock";

  EXPECT_EQ(run(json{{"action", "posture.summary"}}), Result<json>(fail(kBusy)));
  EXPECT_TRUE(calls("desktop-bridge").empty()) << "nothing reaches the sensor while an update holds the lock";
  os::kill_tree(*holder);
  // The lock goes with its holder: once the holder is killed, the same request reaches the sensor.
  EXPECT_TRUE(run(json{{"action", "posture.summary"}}).has_value()) << "the lock dies with its holder";
  ::unsetenv("XDG_DATA_HOME");
}

}  // namespace
}  // namespace kestrune::bridge
