/*
 * Reads and checks the hook descriptor and builds the RunInputs of a run. prepare_run first takes
 * the process start time and hex-decodes the descriptor path. It then reads that file up to
 * kMaxHookData and parses it as JSON. Next it derives the deadline from seconds, checks the agent
 * and event, and draws a random execution ID. A failing step returns its error at once, so no
 * later field is filled from a bad descriptor. read_capped bounds standard input by the same size
 * cap and the deadline.
 */
#include "hook/descriptor.h"

#include <algorithm>

#include "hook/hex.h"

namespace kestrune::hook {
namespace {

constexpr u128 kNanosPerSecond = 1'000'000'000;

Result<std::string> read_capped(platform::File file, u128 deadline) {
  std::string data;
  char buffer[65536];
  // At most one byte past the cap is read, so oversized input is detected without reading the
  // rest. room is kMaxHookData + 1 - size, and at size kMaxHookData it is 1.
  while (data.size() <= kMaxHookData) {
    std::size_t room = std::min(sizeof buffer, kMaxHookData + 1 - data.size());
    auto n = platform::read_some(file, buffer, room, deadline);
    if (!n) return fail(n.error());
    // A zero-byte read ends the input.
    if (*n == 0) break;
    data.append(buffer, *n);
  }
  if (data.size() > kMaxHookData) return fail("oversized hook data");
  return data;
}

}  // namespace

Result<std::string> read_bounded_file(platform::File file) {
  auto data = platform::read_whole_file(file, kMaxHookData, "oversized hook data");
  platform::close_file(file);
  return data;
}

Result<std::string> read_bounded_input(platform::File file, u128 deadline) { return read_capped(file, deadline); }

Result<std::string> descriptor_string(const Json& descriptor, std::string_view name) {
  if (!descriptor.is_object()) return fail("invalid hook descriptor");
  auto it = descriptor.find(name);
  if (it == descriptor.end() || !it->is_string()) return fail("invalid hook descriptor");
  return it->get<std::string>();
}

bool is_known_agent(std::string_view name) {
  static constexpr std::string_view kAgents[] = {"claude",      "codex",    "copilot",  "cursor",
                                                 "antigravity", "opencode", "workbuddy"};
  return std::find(std::begin(kAgents), std::end(kAgents), name) != std::end(kAgents);
}

Result<u128> descriptor_deadline(const Json& descriptor, u128 started) {
  if (!descriptor.is_object()) return fail("invalid hook timeout");
  auto it = descriptor.find("seconds");
  // Only an unsigned JSON integer passes, so negatives, floats such as 1.0 or 1e3, strings and
  // null fail, and zero fails just below.
  if (it == descriptor.end() || !it->is_number_unsigned()) return fail("invalid hook timeout");
  auto seconds = it->get<std::uint64_t>();
  if (seconds == 0) return fail("invalid hook timeout");
  // The product is taken in 128 bits, so even 2^64-1 seconds times 10^9 fits without wrapping.
  return started + static_cast<u128>(seconds) * kNanosPerSecond;
}

Status check_identity(std::string_view agent, std::string_view event) {
  bool letters = !event.empty() && std::all_of(event.begin(), event.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  });
  if (!is_known_agent(agent) || !letters) return fail("invalid hook identity");
  return {};
}

std::string execution_id_from(std::array<std::uint8_t, 16> bytes) {
  // Forcing the version nibble to 4 and the top variant bits to 10 makes all-zero bytes give
  // 00000000000040008000000000000000.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return hex_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

Result<std::string> new_execution_id() {
  auto bytes = platform::random_guid_bytes();
  if (!bytes) return fail("execution ID unavailable");
  return execution_id_from(*bytes);
}

std::string decimal(u128 value) {
  if (value == 0) return "0";
  std::string out;
  // Digits come out lowest first and are reversed at the end, so 120 is built as "021" and
  // returned as "120".
  while (value > 0) {
    out.push_back(static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

Result<RunInputs> prepare_run(std::string_view hex_path) {
  RunInputs run;
  auto started = platform::process_start_nanos();
  if (!started) return fail(started.error());
  run.started = *started;

  auto path = hex_decode_argument(hex_path);
  if (!path) return fail(path.error());
  if (!is_valid_utf8(*path)) return fail("invalid utf-8 sequence");
  auto file = platform::open_for_read(*path);
  if (!file) return fail(file.error());
  auto text = read_bounded_file(*file);
  if (!text) return fail(text.error());
  auto descriptor = read_json(*text);
  if (!descriptor) return fail(descriptor.error());
  run.descriptor = std::move(*descriptor);

  auto deadline = descriptor_deadline(run.descriptor, run.started);
  if (!deadline) return fail(deadline.error());
  run.deadline = *deadline;

  auto agent = descriptor_string(run.descriptor, "agent");
  if (!agent) return fail(agent.error());
  auto event = descriptor_string(run.descriptor, "event");
  if (!event) return fail(event.error());
  if (auto ok = check_identity(*agent, *event); !ok) return fail(ok.error());
  run.agent = std::move(*agent);
  run.event = std::move(*event);

  auto id = new_execution_id();
  if (!id) return fail(id.error());
  run.execution_id = std::move(*id);
  return run;
}

}  // namespace kestrune::hook
