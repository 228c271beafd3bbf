#pragma once

#include <string>
#include <string_view>

#include "common/result.h"
#include "hook/descriptor.h"

namespace kestrune::hook {

// The answer bytes for the agent from the sensor's reply body: its `output` object (or
// the older `claude_code`) as sorted, pure-ASCII compact JSON; {} gives no answer.
Result<std::string> reply_to_output(std::string_view body);

// Run statuses carried by receipt names.
inline constexpr int kStatusAnswered = 0;
inline constexpr int kStatusFailed = 1;
inline constexpr int kStatusExpired = 124;

// Decides the run status from the outcome of the run and the clock reading `now`,
// writing the answer through `write` when the run succeeded in time.
template <class Write>
int run_status(const Result<std::string>& outcome, u128 now, u128 deadline, Write&& write) {
  if (now >= deadline) return kStatusExpired;
  if (!outcome) return kStatusFailed;
  if (outcome->empty()) return kStatusAnswered;
  return write(*outcome) ? kStatusAnswered : kStatusFailed;
}

}  // namespace kestrune::hook
