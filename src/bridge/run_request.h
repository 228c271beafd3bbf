#pragma once

#include <cstdint>
#include <optional>

#include "bridge/bridge_app.h"

namespace kestrune::bridge {

// The run of one validated page request on the blocking pool: answered locally,
// refused, handed to the usage helper or sent to a new bridge child, serialised
// through the gate and kept away from a running update by `operation.lock`.
Result<Json> run_sensor_request(BridgeApp& app, Json request, std::optional<std::uint64_t> preview_generation,
                                ProgressSink progress);

}  // namespace kestrune::bridge
