// The fields of the hook descriptor: the deadline its seconds give, the agent and event,
// and the execution ID of a run.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "hook/descriptor.h"
#include "hook/hook_test_support.h"

namespace kestrune::hook {
namespace {

// started is a nanosecond time near 1.8e18, and each descriptor maps to a deadline or to failure.
// Only JSON unsigned integers pass, so 1.0 and 1e3 fail although they are whole numbers.
TEST(HookDescriptor, SecondsGiveTheDeadline) {
  const u128 started = 1'800'000'000'000'000'000ull;
  struct Case {
    std::string descriptor;
    std::optional<u128> deadline;
  } cases[] = {
      {R"({"seconds":1})", started + 1'000'000'000},
      {R"({"seconds":0})", std::nullopt},
      {R"({"seconds":-1})", std::nullopt},
      {R"({"seconds":1.5})", std::nullopt},
      {R"({"seconds":1e3})", std::nullopt},
      {R"({"seconds":1.0})", std::nullopt},
      {R"({"seconds":"5"})", std::nullopt},
      {R"({"seconds":null})", std::nullopt},
      {R"({})", std::nullopt},
      {R"([{"seconds":1}])", std::nullopt},
      {R"({"seconds":18446744073709551616})", std::nullopt},  // past 2^64-1
      // 2^64-1 seconds overflow 64-bit nanoseconds: the sum needs 128 bits.
      {R"({"seconds":18446744073709551615})", started + static_cast<u128>(18446744073709551615ull) * 1'000'000'000},
  };
  for (const auto& c : cases) {
    auto got = descriptor_deadline(parse(c.descriptor), started);
    ASSERT_EQ(got.has_value(), c.deadline.has_value()) << c.descriptor;
    if (got) {
      EXPECT_TRUE(*got == *c.deadline) << c.descriptor;
    } else {
      EXPECT_EQ(got.error(), "invalid hook timeout");
    }
  }
  // decimal prints the full 128-bit sum: 1.8e18 + (2^64-1)·10^9 = 18446744075509551615000000000,
  // which no 64-bit type can hold.
  EXPECT_EQ(decimal(started + static_cast<u128>(18446744073709551615ull) * 1'000'000'000),
            "18446744075509551615000000000");
  EXPECT_EQ(decimal(0), "0");
}

// Agents are matched exactly against the known list, so "Claude" fails. Events must be non-empty
// ASCII letters, so underscores, spaces and "É" fail.
TEST(HookDescriptor, IdentityAndStrings) {
  struct Case {
    std::string agent, event;
    bool ok;
  } cases[] = {
      {"claude", "PreToolUse", true},  {"codex", "Stop", true},         {"copilot", "x", true},
      {"cursor", "a", true},           {"antigravity", "Z", true},      {"opencode", "Ev", true},
      {"workbuddy", "Ev", true},       {"Claude", "PreToolUse", false}, {"hermes", "Stop", false},
      {"claude", "Pre_Tool", false},   {"claude", "", false},           {"claude", "Pre Tool", false},
      {"claude", "Événement", false},  {"", "Stop", false},
  };
  for (const auto& c : cases) {
    auto got = check_identity(c.agent, c.event);
    EXPECT_EQ(got.has_value(), c.ok) << c.agent << "/" << c.event;
    if (!got) {
      EXPECT_EQ(got.error(), "invalid hook identity");
    }
  }
  // descriptor_string fails alike for a missing key and for a non-string value.
  auto d = parse(R"({"agent":"claude","event":7})");
  EXPECT_EQ(descriptor_string(d, "agent").value(), "claude");
  EXPECT_EQ(error_of(descriptor_string(d, "event")), "invalid hook descriptor");
  EXPECT_EQ(error_of(descriptor_string(d, "directory")), "invalid hook descriptor");
}

// The forced bits show at fixed hex positions: digit 12 is always 4 and digit 16 is 8 to b.
// All-ones bytes give ...4fff bfff... and all-zero bytes give ...4000 8000....
TEST(HookDescriptor, ExecutionIdIsAVersion4Guid) {
  std::array<std::uint8_t, 16> ones;
  ones.fill(0xFF);
  EXPECT_EQ(execution_id_from(ones), "ffffffffffff4fffbfffffffffffffff");
  std::array<std::uint8_t, 16> zeros{};
  EXPECT_EQ(execution_id_from(zeros), "00000000000040008000000000000000");
  // Fresh IDs come from platform random bytes, so two calls are expected to differ.
  auto a = new_execution_id().value();
  auto b = new_execution_id().value();
  EXPECT_NE(a, b);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
}

}  // namespace
}  // namespace kestrune::hook
