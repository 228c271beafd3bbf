/*
 * Shared sensor-bridge state. Preview guards are checked against the live generation counter. The
 * gate is taken before that check. The simulation reply is fixed. A cached status is served only
 * during an update. The preview generation is bumped in a compare-exchange loop.
 */
#include "bridge/bridge_state.h"

#include <limits>

namespace kestrune::bridge {

Status check_preview_generation(const std::optional<os::PreviewGuard>& guard) {
  if (guard && preview_cancelled(*guard)) return fail(std::string(kPreviewCancelled));
  return {};
}

Result<HeldGate> lock_sensor_gate(SensorGate& gate, const std::optional<os::PreviewGuard>& guard) {
  HeldGate held = gate.lock();
  if (held.broken()) return fail("Sensor request lock unavailable.");
  // This is checked after locking because the generation can move on while waiting; returning the
  // error drops held, which releases the gate.
  if (guard && preview_cancelled(*guard)) return fail(std::string(kPreviewCancelled));
  return held;
}

Result<Json> answer_simulation_request(std::string_view action) {
  if (action == "simulation.status") return Json{{"enabled", false}};
  return fail("Device simulation is unavailable in this build.");
}

std::optional<Json> cached_status_during_update(std::optional<Json> snapshot, const Json& update_status) {
  if (!snapshot || !update_status.is_object()) return std::nullopt;
  const auto state = update_status.find("state");
  if (state == update_status.end() || !state->is_string()) return std::nullopt;
  const auto& text = state->get_ref<const std::string&>();
  if (text == "installing" || text == "restarting") return snapshot;
  return std::nullopt;
}

Result<std::uint64_t> invalidate_enrollment_preview(EnrollmentPreviews& previews) {
  std::uint64_t current = previews.load();
  for (;;) {
    // Refusing at the maximum keeps the counter from wrapping to 0, where an old guard's
    // generation could match again.
    if (current == std::numeric_limits<std::uint64_t>::max()) {
      return fail("Restart the app to preview another enrollment link.");
    }
    // A failed exchange reloads current with the live value and the loop retries; weak's spurious
    // failures just loop too.
    if (previews.compare_exchange_weak(current, current + 1)) return current + 1;
  }
}

}  // namespace kestrune::bridge
