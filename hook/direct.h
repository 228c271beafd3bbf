#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "hook/descriptor.h"

namespace kestrune::hook {

// Bytes A-Z a-z 0-9 - . _ ~ pass; every other byte of the UTF-8 text becomes %XX.
std::string percent_encode(std::string_view text);

// The path segment of an agent ("claude" is "claude-code", "copilot" "github-copilot").
std::optional<std::string_view> agent_path_name(std::string_view agent);

// The path and query of the POST; `home` is appended as path_home for PreToolUse only.
Result<std::string> hook_request_path(const RunInputs& run, std::uint64_t pid, const std::optional<std::string>& home);

// The direct branch: the sensor's configuration, the agent's input, the post and the
// answer.
Result<std::string> run_direct(const RunInputs& run);

}  // namespace kestrune::hook
