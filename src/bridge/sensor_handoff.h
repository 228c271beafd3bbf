#pragma once

// After the desktop program updated itself: make sure the sensor that shipped with it
// runs, with the expected version, before the update counts as finished.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace kestrune::bridge {

// Sends one bridge request and gives the reply's data or a failure text.
using BridgeCaller = std::function<Result<nlohmann::json>(nlohmann::json request)>;

struct HandOffClock {
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  std::function<void(std::chrono::seconds)> sleep;
};

// The data of the sensor's `status` reply, or the fixed "could not be read" text.
Result<nlohmann::json> request_sensor_status(const BridgeCaller& call);

Status hand_off_sensor_after_update(std::string_view expected_version, std::chrono::seconds limit,
                                    const std::filesystem::path& sensor);

// The same over any bridge caller and clock (tests drive the decision table with these).
Status hand_off_sensor_with(const BridgeCaller& call, std::string_view expected_version,
                            std::chrono::seconds limit, const HandOffClock& clock);

}  // namespace kestrune::bridge
