#pragma once

// The staged rollout: which share of installations may take a release, and when.

#include <cstdint>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace kestrune::update {

struct RolloutStep {
  std::int64_t starts_at = 0;  // seconds since 1970
  std::uint8_t percent = 0;    // 0 to 100, never falling along the steps
};

struct RolloutPolicy {
  std::vector<RolloutStep> steps;  // at least one; start times strictly rising
  bool paused = false;
};

// Reads and validates the manifest's `rollout` member.
Result<RolloutPolicy> parse_rollout_policy(const nlohmann::json& manifest);

// The installation's fixed bucket for a release: the first 8 bytes of
// SHA-256("version:id") as a big-endian integer, modulo 10000.
std::uint64_t rollout_bucket(std::string_view version, std::string_view installation_id);

// The share in hundredths of a percent that takes the release at `now`.
std::uint64_t rollout_threshold(const RolloutPolicy& policy, std::int64_t now);

// True when the installation takes the release at `now` (seconds since 1970).
bool rollout_includes(const RolloutPolicy& policy, std::string_view version,
                      std::string_view installation_id, std::int64_t now);

}  // namespace kestrune::update
