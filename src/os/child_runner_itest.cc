/*
 * Integration tests for `collect_child_output` and `start_request_writer`, run against a fake
 * sensor program that takes its behaviour from a JSON scenario file in a temporary folder. Each
 * test starts the fake through `start_fake`, may hand it a request through a writer, and collects
 * its output under a time limit and a byte cap. It then checks the result or the exact error text.
 * The table test also checks that the child has been reaped and that any grandchild it started is
 * gone.
 */
#include "os/child_runner.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/testing.h"

namespace kestrune::os {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

const std::string kFakeSensor = std::string(KESTRUNE_FAKES_DIR) + "/fake-sensor";

using kestrune::testing::read_pid;
using kestrune::testing::TempDir;

// Starts the fake sensor in `mode` with `scenario`, as the callers start sensor children.
os::Child start_fake(const TempDir& dir, const std::string& mode, const json& scenario, bool pipe_stdin = false) {
  // The temporary stream is flushed and closed at the end of this statement, so the scenario is
  // complete before the child that reads it through `KESTRUNE_FAKE_SENSOR_SCENARIO` starts.
  std::ofstream(dir.path() / "scenario.json") << scenario.dump();
  os::SpawnOptions options;
  options.program = kFakeSensor;
  options.args = {mode};
  options.stdin_mode = pipe_stdin ? os::Stdio::Pipe : os::Stdio::Null;
  options.set_env = {{"KESTRUNE_FAKE_SENSOR_SCENARIO", (dir.path() / "scenario.json").string()}};
  auto child = os::spawn(options);
  // EXPECT rather than ASSERT, since gtest's ASSERT macros work only in functions returning void.
  EXPECT_TRUE(child.has_value());
  return std::move(*child);
}

// The limit is named in whole seconds: the 1500ms case expects this same "1 seconds" text.
const std::string kTimeOut1 =
    "The sensor did not respond within 1 seconds. Check the background service and try again.";

TEST(CollectChildOutput, Table) {
  struct Case {
    const char* name;
    json behaviour;  // for the `build-info` mode of the fake
    std::size_t cap;
    std::chrono::nanoseconds limit;
    // Either an exit code and output size, or an error text.
    std::uint32_t exit_code;
    std::size_t output_size;
    std::string error;
    // When set, the fake writes its grandchild's pid to grandchild.pid; it is read before
    // collecting so that the grandchild's end can be checked afterwards.
    bool has_grandchild = false;
  };
  // The cap is inclusive: with a cap of 100, 100 bytes pass and 101 fail. In the grandchild cases
  // the child may have exited, yet the case still expects the timeout, because the grandchild is
  // expected to keep the output open.
  const Case cases[] = {
      {"no output, non-zero exit", {{"stdout", ""}, {"exit", 3}}, 100, 10s, 3, 0, ""},
      {"output of exactly the cap", {{"stdout_bytes", 100}}, 100, 10s, 0, 100, ""},
      {"output of cap + 1", {{"stdout_bytes", 101}}, 100, 10s, 0, 0, "Sensor response exceeded the size limit."},
      {"output far beyond the cap", {{"stdout_bytes", 4 << 20}}, 100, 10s, 0, 0,
       "Sensor response exceeded the size limit."},
      {"crash after answering", {{"stdout", "{}"}, {"crash", true}}, 100, 10s, 134, 2, ""},
      {"child that hangs", {{"stdout", "{}"}, {"hang", true}}, 100, 1s, 0, 0, kTimeOut1},
      {"limit given with a fraction names whole seconds", {{"hang", true}}, 100, 1500ms, 0, 0, kTimeOut1},
      {"exited child whose grandchild holds the output",
       {{"stdout", "{}"}, {"grandchild", {{"pid_file", "grandchild.pid"}}}},
       100, 1s, 0, 0, kTimeOut1, true},
      {"hanging child whose grandchild left the process group",
       {{"hang", true}, {"grandchild", {{"setsid", true}, {"pid_file", "grandchild.pid"}}}},
       100, 1s, 0, 0, kTimeOut1, true},
      {"exited child whose grandchild left the group and holds the output",
       {{"stdout", "{}"}, {"grandchild", {{"setsid", true}, {"pid_file", "grandchild.pid"}}}},
       100, 1s, 0, 0, kTimeOut1, true},
  };
  for (const Case& c : cases) {
    TempDir dir;
    os::Child child = start_fake(dir, "build-info", json{{"build-info", c.behaviour}});
    const pid_t pid = child.pid;
    pid_t grandchild = 0;
    if (c.has_grandchild) {
      grandchild = read_pid(dir.path() / "grandchild.pid");
      ASSERT_GT(grandchild, 0) << c.name;
    }
    auto result = collect_child_output(child, c.limit, c.cap);
    if (c.error.empty()) {
      ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error();
      EXPECT_EQ(result->exit_code, c.exit_code) << c.name;
      EXPECT_EQ(result->bytes.size(), c.output_size) << c.name;
    } else {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error(), c.error) << c.name;
    }
    // Whatever the outcome, the child has ended and nothing of its tree is left.
    EXPECT_TRUE(os::poll_exit(child).value_or(std::nullopt).has_value()) << c.name;
    if (grandchild > 0) {
      EXPECT_FALSE(os::process_alive(grandchild)) << c.name;
    }
    // The pid is checked only after the `Child` is reset; it must then name no live process.
    child = {};
    EXPECT_FALSE(os::process_alive(pid)) << c.name;
  }
}

TEST(CollectChildOutput, WriterAndReaderFailures) {
  TempDir dir;
  // A request larger than a pipe holds, to a child that never reads it and exits.
  const json request = {{"action", "status"}, {"params", {{"padding", std::string(1 << 20, 'p')}}}};
  os::Child child = start_fake(
      dir, "desktop-bridge",
      json{{"desktop-bridge", {{"*", {{"read_stdin", false}, {"delay_ms", 200}, {"reply", {{"ok", true}}}}}}}},
      true);
  auto writer = start_request_writer(child, request);
  auto result = collect_child_output(child, 10s, 1 << 20, std::nullopt, writer);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Cannot send the sensor request.");

  os::Child no_pipe;
  // A `Child` with pid -1 and no pipes fails with the read error.
  no_pipe.pid = -1;
  EXPECT_EQ(collect_child_output(no_pipe, 1s, 10).error(), "Cannot read sensor output.");
}

TEST(CollectChildOutput, WrittenRequestIsOneSortedLine) {
  TempDir dir;
  os::Child child = start_fake(
      dir, "desktop-bridge",
      json{{"log", "calls.jsonl"}, {"desktop-bridge", {{"status", {{"reply", {{"ok", true}, {"data", "é"}}}}}}}}, true);
  // The keys arrive out of order and with a control character. The expected stdin below has its
  // keys sorted, U+0001 escaped, é kept and one trailing newline.
  const json request = json::parse(R"({"params":{"z":1,"a":"é\u0001"},"action":"status"})");
  auto writer = start_request_writer(child, request);
  auto result = collect_child_output(child, 10s, 1000, std::nullopt, writer);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->exit_code, 0u);
  EXPECT_EQ(result->bytes, "{\"data\":\"é\",\"ok\":true}\n");
  std::ifstream log(dir.path() / "calls.jsonl");
  std::string line;
  ASSERT_TRUE(std::getline(log, line));
  EXPECT_EQ(json::parse(line)["stdin"], "{\"action\":\"status\",\"params\":{\"a\":\"é\\u0001\",\"z\":1}}\n");
}

TEST(CollectChildOutput, PreviewCancellation) {
  TempDir dir;
  os::Child child = start_fake(dir, "build-info",
                               json{{"build-info", {{"hang", true}, {"grandchild", {{"pid_file", "g.pid"}}}}}});
  const pid_t grandchild = read_pid(dir.path() / "g.pid");
  // The guard holds 7. Storing 8 after 200 ms makes the guard stale, so collection is expected to
  // end with the cancellation text well within the 30 s limit. The grandchild must then be gone
  // and the child reaped.
  std::atomic<std::uint64_t> counter{7};
  std::thread invalidate([&] {
    std::this_thread::sleep_for(200ms);
    counter.store(8);
  });
  auto result = collect_child_output(child, 30s, 100, PreviewGuard{&counter, 7});
  invalidate.join();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "The enrollment preview was cancelled.");
  EXPECT_FALSE(os::process_alive(grandchild));
  EXPECT_TRUE(child.reaped_code.has_value());
}

}  // namespace
}  // namespace kestrune::os
