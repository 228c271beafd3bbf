#pragma once

// The shared objects of the sensor request bridge: the request gate that lets one page
// request talk to the sensor at a time, the last good sensor status, and the
// enrollment-preview generation.

#include <atomic>
#include <cstdint>
#include <variant>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/guarded.h"
#include "common/result.h"
#include "os/child_runner.h"

namespace kestrune::bridge {

using Json = nlohmann::json;

// The sensor-request gate: a mutex without data. Held for the whole run of one request.
using SensorGate = Guarded<std::monostate>;
using HeldGate = SensorGate::Lock;

// The data of the last successful `status` reply, before `desktop_update` was added.
using SensorSnapshot = Guarded<std::optional<Json>>;

// The generation of the current enrollment preview; read and replaced only atomically.
using EnrollmentPreviews = std::atomic<std::uint64_t>;

// True once the preview counter no longer holds the guard's generation.
inline bool preview_cancelled(const os::PreviewGuard& guard) { return guard.counter->load() != guard.generation; }

inline constexpr std::string_view kPreviewCancelled = "The enrollment preview was cancelled.";

// Passes without a guard; fails with the cancellation text once the counter moved on.
Status check_preview_generation(const std::optional<os::PreviewGuard>& guard);

// Waits for the gate. A broken gate gives "Sensor request lock unavailable.", a
// preview that went stale while waiting the cancellation text; both release the gate.
Result<HeldGate> lock_sensor_gate(SensorGate& gate, const std::optional<os::PreviewGuard>& guard);

// Device simulation is not part of this build: `simulation.status` answers that it is
// off, every other simulation action fails.
Result<Json> answer_simulation_request(std::string_view action);

// The snapshot copy while an update installs or restarts, else none.
std::optional<Json> cached_status_during_update(std::optional<Json> snapshot, const Json& update_status);

// Moves the preview generation on by one (the new value), or fails at the maximum.
Result<std::uint64_t> invalidate_enrollment_preview(EnrollmentPreviews& previews);

}  // namespace kestrune::bridge
