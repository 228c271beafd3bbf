#pragma once

// One bridge request to the sensor: a new `desktop-bridge` child per call.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "os/child_runner.h"

namespace kestrune::bridge {

// The time limit and output cap of an action.
std::chrono::seconds bridge_time_limit(std::string_view action);
std::size_t bridge_output_cap(std::string_view action);

// The command's result from what the child printed and its exit code: the reply's
// `data` (null when absent), or the sensor's `error` text, "Sensor returned an invalid
// response." or "The sensor operation failed.".
Result<nlohmann::json> judge_bridge_reply(const os::ChildOutput& output);

// Starts the sensor with `desktop-bridge`, sends the request as one JSON line and
// judges the one JSON document it prints. Success is the reply's `data` (null when
// absent). Blocks until the child has exited or been killed.
//
// The request always goes through a writer thread, so that a sensor that never reads
// its input cannot hold the call past its time limit; the limit and the tree kill
// cover the write too.
Result<nlohmann::json> call_sensor_bridge(const std::filesystem::path& sensor, nlohmann::json request,
                                          std::optional<os::PreviewGuard> guard);

}  // namespace kestrune::bridge
