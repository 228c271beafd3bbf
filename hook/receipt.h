#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"
#include "hook/descriptor.h"

namespace kestrune::hook {

inline constexpr std::size_t kMaxReceiptEntries = 4096;
inline constexpr std::size_t kMaxReceiptName = 200;

// agent.event.seconds.status.execution.agent
std::string receipt_name(std::string_view agent, std::string_view event, std::uint64_t seconds, int status,
                         std::string_view execution_id);
// {"directory":...,"name":...} compact, in that order.
std::string receipt_json(std::string_view directory, std::string_view name);
// At most 200 bytes of A-Z a-z 0-9 and ".".
bool is_valid_receipt_name(std::string_view name);

// Hook side: starts the detached report process when the descriptor has a directory.
void leave_receipt(const RunInputs& run, int status);

// The receipt named by the hex form of a receipt JSON (the --report argument).
struct Receipt {
  std::string directory;
  std::string name;
};
Result<Receipt> read_receipt(std::string_view hex_json);

// The --report invocation: creates the receipt named by the hex form of a receipt JSON.
// `max_entries` is the folder's limit.
Status write_receipt(std::string_view hex_json, std::size_t max_entries = kMaxReceiptEntries);

}  // namespace kestrune::hook
