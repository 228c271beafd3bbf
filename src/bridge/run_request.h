#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "bridge/bridge_app.h"

namespace kestrune::bridge {

// The run of one validated page request on the blocking pool: answered locally,
// refused, handed to the usage helper or sent to a new bridge child, serialised
// through the gate and kept away from a running update by `operation.lock`.
Result<Json> run_sensor_request(BridgeApp& app, Json request, std::optional<std::uint64_t> preview_generation,
                                ProgressSink progress);

// The progress reporting of a `desktop.trash` request, opened (its "waiting" stage
// reported) when the request starts to wait; none for every other action.
std::unique_ptr<TrashProgress> open_trash_progress(const BridgeApp& app, std::string_view action,
                                                   ProgressSink progress);

// The same run with the trash progress opened already.
Result<Json> run_sensor_request_with_progress(BridgeApp& app, Json request, std::optional<std::uint64_t> preview_generation,
                                std::unique_ptr<TrashProgress> trash);

}  // namespace kestrune::bridge
