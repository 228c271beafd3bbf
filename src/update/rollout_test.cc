/*
 * Exercises rollout parsing, threshold timing and bucket membership through the public functions
 * only. `manifest` and `steps` build rollout JSON. The validation test runs a table of valid and
 * invalid manifests and checks each against the exact rejection message. The later tests check the
 * threshold just before and at each step start, and a known bucket value for one version and
 * installation ID.
 */
#include "update/rollout.h"

#include <gtest/gtest.h>

namespace kestrune::update {
namespace {

using nlohmann::json;

// Must match the message in rollout.cc word for word, because each invalid case is compared with
// it exactly.
constexpr const char* kInvalid =
    "The release rollout policy is invalid or unsupported. The current app was kept.";
constexpr std::int64_t kStart = 1772323200;  // 2026-03-01T00:00:00Z

// `paused` and `schema` default to a valid policy, so each case changes only the member it tests.
json manifest(json starts_at, json steps, json paused = false, json schema = 1) {
  return {{"rollout",
           {{"schema_version", schema},
            {"starts_at", std::move(starts_at)},
            {"paused", std::move(paused)},
            {"steps", std::move(steps)}}}};
}

// Hours are unsigned 64-bit so the overflow cases can pass values up to the uint64 maximum.
json steps(std::initializer_list<std::pair<std::uint64_t, int>> list) {
  json out = json::array();
  for (const auto& [hours, percent] : list) {
    out.push_back({{"after_hours", hours}, {"percent", percent}});
  }
  return out;
}

TEST(Rollout, PolicyValidation) {
  const json ok = steps({{0, 10}, {24, 50}, {72, 100}});
  struct Case {
    std::string label;
    json manifest;
    bool valid;
  };
  // Each invalid case breaks one rule against the otherwise valid `ok` steps or a single 100
  // percent step.
  const std::vector<Case> cases = {
      {"three steps", manifest("2026-03-01T00:00:00Z", ok), true},
      {"offset written as +00:00", manifest("2026-03-01T00:00:00+00:00", ok), true},
      {"one full step", manifest("2026-03-01T00:00:00Z", steps({{0, 100}})), true},
      {"leap day", manifest("2028-02-29T23:59:59Z", ok), true},
      {"latest start", manifest("9999-12-31T23:59:59Z", steps({{0, 100}})), true},
      {"no rollout", json::object(), false},
      {"rollout null", json{{"rollout", nullptr}}, false},
      {"manifest not an object", json::array(), false},
      {"extra member",
       [&] {
         json m = manifest("2026-03-01T00:00:00Z", ok);
         // One unknown member is enough to reject the whole policy.
         m["rollout"]["note"] = "x";
         return m;
       }(),
       false},
      {"schema 2", manifest("2026-03-01T00:00:00Z", ok, false, 2), false},
      {"no steps", manifest("2026-03-01T00:00:00Z", json::array()), false},
      {"fraction", manifest("2026-03-01T00:00:00.5Z", ok), false},
      {"lower-case t", manifest("2026-03-01t00:00:00Z", ok), false},
      {"lower-case z", manifest("2026-03-01T00:00:00z", ok), false},
      {"other offset", manifest("2026-03-01T00:00:00+01:00", ok), false},
      {"space for T", manifest("2026-03-01 00:00:00Z", ok), false},
      {"30 February", manifest("2026-02-30T00:00:00Z", ok), false},
      {"29 February of a common year", manifest("2027-02-29T00:00:00Z", ok), false},
      {"leap second", manifest("2016-12-31T23:59:60Z", ok), false},
      {"year 0", manifest("0000-01-01T00:00:00Z", ok), false},
      {"hour 24", manifest("2026-03-01T24:00:00Z", ok), false},
      {"month 13", manifest("2026-13-01T00:00:00Z", ok), false},
      {"percent falls", manifest("2026-03-01T00:00:00Z", steps({{0, 10}, {24, 5}, {72, 100}})),
       false},
      {"hours repeat", manifest("2026-03-01T00:00:00Z", steps({{0, 10}, {24, 50}, {24, 100}})),
       false},
      {"last below 100", manifest("2026-03-01T00:00:00Z", steps({{0, 10}, {24, 50}})), false},
      {"first after 0", manifest("2026-03-01T00:00:00Z", steps({{1, 100}})), false},
      {"percent 101", manifest("2026-03-01T00:00:00Z", steps({{0, 101}})), false},
      {"step past year 9999",
       manifest("9999-12-31T00:00:00Z", steps({{0, 10}, {24, 100}})), false},
      {"hours overflow",
       manifest("2026-03-01T00:00:00Z", steps({{0, 10}, {18446744073709551615u, 100}})), false},
      {"hours times 3600 overflow",
       manifest("2026-03-01T00:00:00Z", steps({{0, 10}, {2562047788015216u, 100}})), false},
  };
  for (const auto& c : cases) {
    const auto policy = parse_rollout_policy(c.manifest);
    // Mapping success to the string "valid" puts both outcomes in one comparison. A rejection that
    // carries the wrong message therefore fails too, not just a wrong verdict.
    EXPECT_EQ(policy ? std::string("valid") : policy.error(), c.valid ? "valid" : kInvalid)
        << c.label;
  }

  // The +00:00 spelling must give the same start seconds as "Z", and each later step must add
  // hours times 3600.
  const auto policy = parse_rollout_policy(manifest("2026-03-01T00:00:00+00:00", ok));
  ASSERT_TRUE(policy);
  ASSERT_EQ(policy->steps.size(), 3u);
  EXPECT_EQ(policy->steps[0].starts_at, kStart);
  EXPECT_EQ(policy->steps[1].starts_at, kStart + 24 * 3600);
  EXPECT_EQ(policy->steps[2].starts_at, kStart + 72 * 3600);
}

TEST(Rollout, ThresholdOverTime) {
  const auto policy = parse_rollout_policy(
      manifest("2026-03-01T00:00:00Z", steps({{0, 10}, {24, 50}, {72, 100}})));
  ASSERT_TRUE(policy);
  // Pairs of time and expected threshold, at each step start and one second before it. This shows
  // that a step takes effect exactly at its start and that percent 10, 50 and 100 become 1000,
  // 5000 and 10000.
  const std::vector<std::pair<std::int64_t, std::uint64_t>> table = {
      {kStart - 1, 0},
      {kStart, 1000},
      {kStart + 24 * 3600 - 1, 1000},
      {kStart + 24 * 3600, 5000},
      {kStart + 72 * 3600 - 1, 5000},
      {kStart + 72 * 3600, 10000},
  };
  for (const auto& [now, threshold] : table) {
    EXPECT_EQ(rollout_threshold(*policy, now), threshold) << now;
  }
  // Pausing a copy of the parsed policy shows that the pause overrides even the final 100 percent
  // step.
  auto paused = *policy;
  paused.paused = true;
  EXPECT_EQ(rollout_threshold(paused, kStart + 100 * 3600), 0u);
}

TEST(Rollout, MembershipKnownAnswer) {
  const std::string version = "2026.1.15+0a1b2c3";
  const std::string id = "0123456789abcdef0123456789abcdef";
  // A known answer: SHA-256 of "2026.1.15+0a1b2c3:0123456789abcdef0123456789abcdef" must give
  // bucket 2534.
  EXPECT_EQ(rollout_bucket(version, id), 2534u);
  auto at_percent = [](int percent) {
    // The second step at 1000 hours with 100 percent is there only to meet the rule that the last
    // step reaches 100.
    return *parse_rollout_policy(
        manifest("2026-03-01T00:00:00Z", steps({{0, percent}, {1000, 100}})));
  };
  // At 26 percent the threshold is 2600 and 2534 < 2600, so the installation is included. At 25
  // percent the threshold is 2500, which is not above 2534.
  EXPECT_TRUE(rollout_includes(at_percent(26), version, id, kStart));
  EXPECT_FALSE(rollout_includes(at_percent(25), version, id, kStart));
  // One second before the first step the threshold is 0, so even a bucket the 26 percent step
  // would admit is left out.
  EXPECT_FALSE(rollout_includes(at_percent(26), version, id, kStart - 1));
  EXPECT_FALSE(rollout_includes(at_percent(0), version, id, kStart));
  // Another release draws another bucket for the same installation.
  EXPECT_NE(rollout_bucket("2026.1.16+0a1b2c3", id), 2534u);
}

}  // namespace
}  // namespace kestrune::update
