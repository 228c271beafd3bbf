#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"
#include "hook/json_text.h"
#include "hook/platform.h"

namespace kestrune::hook {

using u128 = platform::u128;

// Everything one hook run works from.
struct RunInputs {
  Json descriptor;
  std::string agent;
  std::string event;
  u128 started = 0;   // creation of the hook process, ns since 1970
  u128 deadline = 0;  // started + seconds, ns since 1970
  std::string execution_id;
};

inline constexpr std::size_t kMaxHookData = 4 * 1024 * 1024;

// Reads an open file to its end, at most 4 MiB ("oversized hook data" beyond), and
// closes it on every path.
Result<std::string> read_bounded_file(platform::File file);
// Reads standard input to its end, at most 4 MiB; the rest stays unread. A
// non-blocking input is waited for until `deadline` ("expired hook").
Result<std::string> read_bounded_input(platform::File file, u128 deadline);

Result<std::string> descriptor_string(const Json& descriptor, std::string_view name);
bool is_known_agent(std::string_view name);
// started + seconds, checking `seconds` ("invalid hook timeout").
Result<u128> descriptor_deadline(const Json& descriptor, u128 started);
// The agent name and the event letters ("invalid hook identity").
Status check_identity(std::string_view agent, std::string_view event);
// 32 lowercase hex digits of a version-4 GUID made of the given random bytes.
std::string execution_id_from(std::array<std::uint8_t, 16> bytes);
Result<std::string> new_execution_id();

// Plain decimal digits.
std::string decimal(u128 value);

// Descriptor checks and set-up of a run from the descriptor path's hex form and the
// process's creation time.
Result<RunInputs> prepare_run(std::string_view hex_path);

}  // namespace kestrune::hook
