/*
 * Turns a manifest's `rollout` member into a validated list of absolute step times and
 * percentages, then decides from it whether an installation takes a release.
 * `parse_rollout_policy` must run first. `rollout_threshold` picks the latest step that has
 * started, and `rollout_includes` compares that threshold with the bucket `rollout_bucket` draws
 * for one release and one installation. Buckets run from 0 to 9999 and thresholds are percent
 * times 100, so a 100 percent step admits every bucket and a paused policy admits none.
 */
#include "update/rollout.h"

#include <sodium.h>

#include <array>
#include <limits>
#include <string>

#include "update/records.h"
#include "update/timestamps.h"

namespace kestrune::update {
namespace {

// Every rejection returns this one message, so callers and tests cannot tell which rule failed.
constexpr const char* kInvalidPolicy =
    "The release rollout policy is invalid or unsupported. The current app was kept.";

// 9999-12-31T23:59:59Z.
constexpr std::int64_t kLatestTime = 253402300799;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// YYYY-MM-DDTHH:MM:SS followed by exactly "Z" or "+00:00".
bool has_strict_utc_form(std::string_view text) {
  // The length fixes the suffix: 20 characters must end in "Z" and 25 must end in "+00:00". A
  // fraction, any other offset, "-00:00" or a lower-case "z" therefore fails here, before any
  // calendar check.
  if (!((text.size() == 20 && text.ends_with('Z')) ||
        (text.size() == 25 && text.ends_with("+00:00")))) {
    return false;
  }
  // Only the shape of the first 19 characters is checked here. Ranges such as month 13, hour 24 or
  // 30 February are left to `parse_rfc3339`.
  for (std::size_t i = 0; i < 19; ++i) {
    const char c = text[i];
    switch (i) {
      case 4:
      case 7:
        if (c != '-') return false;
        break;
      case 10:
        if (c != 'T') return false;
        break;
      case 13:
      case 16:
        if (c != ':') return false;
        break;
      default:
        if (!is_digit(c)) return false;
    }
  }
  return true;
}

}  // namespace

Result<RolloutPolicy> parse_rollout_policy(const nlohmann::json& manifest) {
  // The static null outlives the call, so a missing member or a non-object manifest reaches
  // `read_raw_policy` as a null value and not as a dangling reference.
  static const nlohmann::json kNull;
  const nlohmann::json* rollout = &kNull;
  if (manifest.is_object()) {
    if (const auto it = manifest.find("rollout"); it != manifest.end()) {
      rollout = &*it;
    }
  }
  const auto raw = read_raw_policy(*rollout);
  if (!raw || raw->schema_version != 1 || raw->steps.empty() ||
      !has_strict_utc_form(raw->starts_at)) {
    return fail(kInvalidPolicy);
  }
  const auto start = parse_rfc3339(raw->starts_at);
  if (!start || start->seconds > kLatestTime) {
    return fail(kInvalidPolicy);
  }
  // The first step must sit at hour 0, so the policy's first start time is exactly `starts_at`.
  const Step& first = raw->steps.front();
  if (first.after_hours != 0 || first.percent > 100) {
    return fail(kInvalidPolicy);
  }
  RolloutPolicy policy;
  policy.paused = raw->paused;
  policy.steps.push_back({start->seconds, first.percent});
  for (std::size_t i = 1; i < raw->steps.size(); ++i) {
    const Step& step = raw->steps[i];
    const Step& previous = raw->steps[i - 1];
    // A percent may stay level but never fall, and hours must strictly rise, which keeps the
    // stored start times strictly rising.
    if (step.percent > 100 || step.percent < previous.percent ||
        step.after_hours <= previous.after_hours) {
      return fail(kInvalidPolicy);
    }
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // This guards the multiply below. kMax / 3600 is 2562047788015215, so 2562047788015216 hours
    // is rejected here because times 3600 it would pass the int64 maximum.
    if (step.after_hours > kMax / 3600) {
      return fail(kInvalidPolicy);
    }
    // Example: start S with steps at 0, 24 and 72 hours gives the times S, S + 86400 and S +
    // 259200.
    const auto offset = static_cast<std::int64_t>(step.after_hours * 3600);
    std::int64_t at = 0;
    if (__builtin_add_overflow(start->seconds, offset, &at) || at > kLatestTime) {
      return fail(kInvalidPolicy);
    }
    policy.steps.push_back({at, step.percent});
  }
  // A policy is accepted only if it ends at 100 percent, so a finished rollout reaches every
  // installation.
  if (policy.steps.back().percent != 100) {
    return fail(kInvalidPolicy);
  }
  return policy;
}

std::uint64_t rollout_bucket(std::string_view version, std::string_view installation_id) {
  std::string text(version);
  text += ':';
  text += installation_id;
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  // The version is part of the hashed text, so the same installation draws an unrelated bucket for
  // each release.
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(text.data()),
                     text.size());
  std::uint64_t n = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    // Folds the first 8 digest bytes into `n`, most significant byte first.
    n = (n << 8) | digest[i];
  }
  return n % 10000;
}

std::uint64_t rollout_threshold(const RolloutPolicy& policy, std::int64_t now) {
  if (policy.paused) {
    return 0;
  }
  // Steps are in rising time order, so a scan from the back finds the latest step that has already
  // started. Before the first step no step matches, and the function returns 0.
  for (auto it = policy.steps.rbegin(); it != policy.steps.rend(); ++it) {
    if (it->starts_at <= now) {
      return std::uint64_t{it->percent} * 100;
    }
  }
  return 0;
}

bool rollout_includes(const RolloutPolicy& policy, std::string_view version,
                      std::string_view installation_id, std::int64_t now) {
  // The comparison is strict: threshold 0 admits nobody, and 10000 admits every bucket from 0 to
  // 9999.
  return rollout_bucket(version, installation_id) < rollout_threshold(policy, now);
}

}  // namespace kestrune::update
