#pragma once

// Usage summaries go to one persistent `desktop-usage` child of the sensor executable
// that answers one reply line per request line, kept between requests.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/guarded.h"
#include "common/result.h"
#include "os/process.h"

namespace kestrune::bridge {

struct UsageChannel;

// The file the helper was started from, to notice when it has been replaced.
struct ExecutableIdentity {
  std::filesystem::path path;
  std::uint64_t size = 0;
  std::int64_t write_time_ns = 0;
};

struct UsageFields {
  std::optional<os::Child> helper;
  std::shared_ptr<UsageChannel> replies;  // the receiving side, or none
  std::optional<ExecutableIdentity> executable;

  UsageFields() = default;
  UsageFields(UsageFields&&) = default;
  UsageFields& operator=(UsageFields&&) = default;
  ~UsageFields();
};

// The `Usage` state object: one for the life of the process.
using Usage = Guarded<UsageFields>;

// The longest reply line, line feed included.
inline constexpr std::size_t kUsageLineLimit = 0x800000;

// Sends the `usage.summary` bridge request to the helper (started or restarted as
// needed, after the sensor's build check) and gives the reply's `data` object.
Result<nlohmann::json> request_usage_helper(Usage& usage,
                                            const std::function<Result<std::filesystem::path>()>& verified_sensor,
                                            const nlohmann::json& request);

// Stops the helper with its process tree; does nothing when the state is broken.
void stop_usage_helper(Usage& usage);

// Stops the recorded helper and clears what is recorded.
void kill_usage_child(UsageFields& fields);

}  // namespace kestrune::bridge
