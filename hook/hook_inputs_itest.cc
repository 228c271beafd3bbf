// What a run is handed, as a real process: its command line, the descriptor and the event
// and their limits, the sensor configuration, its token and its override.
#include "hook/hook_itest_support.h"

namespace hook_itest {
namespace {

TEST(HookInvocation, PrintsOnlyWhatTheCommandLineAsksFor) {
  // The program prints what it was built with, byte for byte.
  const std::string info(kestrune::build_info_text());
  const std::string version_line = "kestrune " + std::string(kestrune::app_version()) + "\n";
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{}, ""},
      {{"version"}, version_line},
      {{"version", "extra", "more"}, version_line},
      {{"build-info"}, info + "\n"},
      {{"Version"}, ""},
      {{"--help"}, ""},
      {{"--kestrune-hook"}, ""},
      {{"--kestrune-hook", "2f", "extra"}, ""},
      {{"--report", "7b7d", "extra"}, ""},
      {{"--kestrune-hook", "zz"}, ""},
  };
  for (const auto& c : cases) {
    auto r = run(kHook, c.args, {.env = {"PATH=/usr/bin:/bin"}});
    EXPECT_EQ(r.out, c.out) << testing::PrintToString(c.args);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.code, 0);
  }
}

TEST_F(HookFixture, NothingIsSentWithoutAUsableConfigurationAndInput) {
  Listener sensor(tmp.path, 4);
  const std::string listen = "listen: 127.0.0.1:" + std::to_string(sensor.port) + "\n";
  struct Case {
    std::string name;
    std::optional<std::string> config;  // nullopt: no file
    std::string input;
    int input_delay_ms;
    int seconds;
    std::string status;
  } cases[] = {
      {"no configuration file", std::nullopt, kEvent, 0, 30, "1"},
      {"listener not loopback", "listen: 0.0.0.0:" + std::to_string(sensor.port) + "\n", kEvent, 0, 30, "1"},
      {"listener given as a number", "listen: 9000\n", kEvent, 0, 30, "1"},
      {"two documents", listen + "---\n" + listen, kEvent, 0, 30, "1"},
      {"token with a tab", listen + "telemetry:\n  local_token: \"a\\tb\"\n", kEvent, 0, 30, "1"},
      {"configuration not UTF-8", listen + "# caf\xE9\n", kEvent, 0, 30, "1"},
      {"input is an array", listen, "[1]", 0, 30, "1"},
      {"input is empty", listen, "", 0, 30, "1"},
      {"input is not JSON", listen, "{", 0, 30, "1"},
      {"deadline passes while the input is read", listen, kEvent, 1500, 1, "124"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(config);
    if (c.config) write_file(config, *c.config);
    auto r = hook(descriptor("Stop", c.seconds), {.input = c.input, .input_delay_ms = c.input_delay_ms});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(sensor.requests().size(), 0u);
    EXPECT_EQ(receipt_status(), c.status);
  }
}

TEST_F(HookFixture, FourMebibyteLimitsOnDescriptorAndInput) {
  Listener sensor(tmp.path, 4);
  write_config(sensor.port);
  const size_t limit = 4 * 1024 * 1024;
  // White space keeps the JSON valid at any size.
  auto padded = [](std::string text, size_t size) { return text + std::string(size - text.size(), ' '); };
  for (size_t size : {limit, limit + 1}) {
    SCOPED_TRACE(size);
    sensor.clear();
    write_file(descriptor_path, padded(descriptor("Stop").dump(), size));
    auto r = run(kHook, {"--kestrune-hook", hex(descriptor_path.string())}, {.env = base_env(), .input = kEvent});
    EXPECT_EQ(r.out, "");  // the default reply {"output":{}} answers with nothing
    EXPECT_EQ(sensor.requests().size(), size == limit ? 1u : 0u);
    wait_for_reports();
    EXPECT_EQ(list(receipts).size(), size == limit ? 1u : 0u);
    fs::remove_all(receipts);

    sensor.clear();
    auto input = padded(kEvent, size);
    hook(descriptor("Stop"), {.input = input});
    auto requests = sensor.requests();
    ASSERT_EQ(requests.size(), size == limit ? 1u : 0u);
    if (!requests.empty()) {
      EXPECT_EQ(requests[0].second, input);
    }
    EXPECT_EQ(receipt_status(), size == limit ? "0" : "1");
  }
}

TEST_F(HookFixture, DescriptorOrConfigurationThatIsNoPlainFileEndsTheRunAtOnce) {
  Listener sensor(tmp.path, 4);
  write_config(sensor.port);
  for (const auto& item : kestrune::testing::make_hostile_files(tmp.path / "hostile", 4 * 1024 * 1024 + 1)) {
    SCOPED_TRACE(item.name);
    // As the descriptor: the run ends before it starts, without a receipt.
    auto r = run(kHook, {"--kestrune-hook", hex(item.path.string())},
                 {.env = base_env(), .input = kEvent, .limit_ms = 20000});
    EXPECT_EQ(r.code, 0) << "-2: the hook did not end";
    EXPECT_EQ(r.out, "");
    wait_for_reports();
    EXPECT_FALSE(fs::exists(receipts));
    // As the sensor configuration: the run fails, nothing is sent.
    auto d = descriptor("Stop");
    d["sensor_config"] = item.path.string();
    r = hook(d, {.input = kEvent, .limit_ms = 20000});
    EXPECT_EQ(r.code, 0) << "-2: the hook did not end";
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(sensor.requests().size(), 0u);
    EXPECT_EQ(receipt_status(), "1");
    fs::remove_all(receipts);
  }
}

// The system takes a path only up to a NUL byte: a path holding one names something
// else than it says, and is refused wherever it comes from.
TEST_F(HookFixture, PathsHoldingANulByteAreRefused) {
  Listener sensor(tmp.path, 4);
  write_config(sensor.port);
  const std::string nul(1, '\0');

  {
    SCOPED_TRACE("descriptor path");
    write_file(descriptor_path, descriptor("Stop").dump());
    auto r = run(kHook, {"--kestrune-hook", hex(descriptor_path.string() + nul + ".ignored")},
                 {.env = base_env(), .input = kEvent});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(sensor.requests().size(), 0u);
    wait_for_reports();
    EXPECT_FALSE(fs::exists(receipts));
  }
  {
    SCOPED_TRACE("sensor configuration");
    auto d = descriptor("Stop");
    d["sensor_config"] = config.string() + nul + ".ignored";
    auto r = hook(d, {.input = kEvent});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(sensor.requests().size(), 0u);
    EXPECT_EQ(receipt_status(), "1");
  }
  {
    SCOPED_TRACE("receipt folder");
    auto d = descriptor("Stop");
    d["directory"] = (tmp.path / "made").string() + nul + "rest";
    hook(d, {.input = kEvent});
    EXPECT_EQ(sensor.requests().size(), 1u);
    wait_for_reports();
    EXPECT_FALSE(fs::exists(tmp.path / "made"));
  }
  {
    SCOPED_TRACE("report argument");
    auto r = run(kHook,
                 {"--report", hex(json{{"directory", (tmp.path / "made").string() + nul + "rest"},
                                       {"name", "codex.Stop.1800000000.0.0123456789abcdef0123456789abcdef.agent"}}
                                      .dump())},
                 {.env = base_env()});
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_FALSE(fs::exists(tmp.path / "made"));
  }
}

TEST_F(HookManagedFixture, CommandHoldingANulByteIsRefused) {
  write_file(output, R"({"decision":"allow"})");
  const std::string nul(1, '\0');
  struct Case {
    std::string name;
    std::vector<std::string> args;
  } cases[] = {
      {"program", {kCommand + nul + ".ignored"}},
      {"argument", {kCommand, "a" + nul + "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = hook(managed(c.args), {.env = env(), .input = kEvent});
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(fs::exists(record / "argv"));
    EXPECT_EQ(receipt_status(), "1");
  }
}

TEST_F(HookFixture, TokenOnlyWhenTheConfigurationHoldsAString) {
  Listener sensor(tmp.path, 4);
  struct Case {
    std::string telemetry;
    std::string header;  // empty: none
  } cases[] = {
      {"", ""},
      {"telemetry:\n  local_token: 12345\n", ""},
      {"telemetry:\n  local_token: ''\n", ""},
      {"telemetry:\n  local_token: '12345'\n", "Authorization: Bearer 12345\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.telemetry);
    sensor.clear();
    write_config(sensor.port, "127.0.0.1", c.telemetry);
    hook(descriptor("Stop"), {.input = kEvent});
    auto requests = sensor.requests();
    ASSERT_EQ(requests.size(), 1u);
    if (c.header.empty()) {
      EXPECT_EQ(requests[0].first.find("Authorization"), std::string::npos);
    } else {
      EXPECT_NE(requests[0].first.find("\r\n" + c.header), std::string::npos);
    }
    // No path_home outside PreToolUse.
    EXPECT_EQ(requests[0].first.find("path_home"), std::string::npos);
  }
}

TEST_F(HookFixture, ConfigurationOverrideUnlessExplicit) {
  Listener chosen_by_descriptor(tmp.path, 4);
  Listener chosen_by_environment(tmp.path, 6);
  write_config(chosen_by_descriptor.port);
  fs::path other = tmp.path / "other.yaml";
  write_file(other, "listen: '[::1]:" + std::to_string(chosen_by_environment.port) + "'\n");
  auto env = base_env();
  env.push_back("KESTRUNE_SENSOR_CONFIG=" + other.string());

  hook(descriptor("Stop"), {.env = env, .input = kEvent});
  EXPECT_EQ(chosen_by_environment.requests().size(), 1u);
  EXPECT_EQ(chosen_by_descriptor.requests().size(), 0u);

  auto d = descriptor("Stop");
  d["explicit_config"] = true;
  hook(d, {.env = env, .input = kEvent});
  EXPECT_EQ(chosen_by_environment.requests().size(), 1u);
  EXPECT_EQ(chosen_by_descriptor.requests().size(), 1u);
  wait_for_reports();
}

}  // namespace
}  // namespace hook_itest
