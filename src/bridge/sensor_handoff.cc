/*
 * Confirms after an update that the bundled sensor is in the expected state, with one status read
 * deciding the path. An enrolled sensor that is not in the foreground gets `desktop.update.setup`.
 * It is then polled every two seconds until it runs the expected version or the time limit passes.
 * Otherwise, only a running sensor with another version fails. Each failure returns a fixed text,
 * never the sensor's own error. `hand_off_sensor_after_update` binds a real bridge child and a
 * sleeping steady clock to `hand_off_sensor_with`.
 */
#include "bridge/sensor_handoff.h"

#include <string>
#include <thread>

#include "bridge/bridge_call.h"

namespace kestrune::bridge {
namespace {

using nlohmann::json;

// True only for a boolean `true`. A missing member or a string such as "yes" counts as false.
bool is_true(const json& data, const char* member) {
  const auto it = data.find(member);
  return it != data.end() && it->is_boolean() && it->get<bool>();
}

// `service_version` must be a string equal to the expected text, so a number such as 2 never
// matches "2.0".
bool runs_version(const json& data, std::string_view expected) {
  const auto it = data.find("service_version");
  return is_true(data, "running") && it != data.end() && it->is_string() &&
         it->get_ref<const std::string&>() == expected;
}

// An empty `steps` array counts as success. Any step that is not an object with `ok` true fails
// the whole setup.
bool setup_succeeded(const json& data) {
  if (!data.is_object()) return false;
  const auto steps = data.find("steps");
  if (steps == data.end() || !steps->is_array()) return false;
  for (const auto& step : *steps) {
    if (!step.is_object() || !is_true(step, "ok")) return false;
  }
  return true;
}

}  // namespace

Result<json> request_sensor_status(const BridgeCaller& call) {
  auto reply = call(json{{"action", "status"}});
  // The caller's own error text is dropped in favour of this fixed text.
  if (!reply) return fail("The app was updated, but sensor status could not be read. Reopen Kestrune to retry.");
  return reply;
}

Status hand_off_sensor_with(const BridgeCaller& call, std::string_view expected_version,
                            std::chrono::seconds limit, const HandOffClock& clock) {
  auto first = request_sensor_status(call);
  if (!first) return fail(first.error());
  const json& status = *first;
  const auto enrolled = status.is_object() ? status.find("enrolled") : status.end();
  if (!status.is_object() || enrolled == status.end() || !enrolled->is_boolean()) {
    return fail("The updated sensor returned an invalid status.");
  }

  // A foreground sensor is not set up again and falls through to the version check below.
  if (enrolled->get<bool>() && !is_true(status, "foreground")) {
    auto setup = call(json{{"action", "desktop.update.setup"}});
    if (!setup || !setup_succeeded(*setup)) {
      return fail("The app was updated, but sensor setup needs a retry. Reopen Kestrune to retry.");
    }
    // The deadline is taken after setup. With a 120 s limit and 2 s sleeps, reads happen at 0, 2,
    // ..., 120 s, and a failed read at 120 s ends the wait.
    const auto deadline = clock.now() + limit;
    for (;;) {
      auto current = request_sensor_status(call);
      if (!current) return fail(current.error());
      if (current->is_object() && runs_version(*current, expected_version)) return {};
      if (clock.now() >= deadline) {
        return fail(
            "The app was updated, but its background sensor did not become healthy. Reopen Kestrune to retry.");
      }
      clock.sleep(std::chrono::seconds(2));
    }
  }

  // A sensor that is not running passes whatever its version. One that runs must report exactly
  // the expected version.
  if (is_true(status, "running") && !runs_version(status, expected_version)) {
    return fail("The running sensor does not match Kestrune " + std::string(expected_version) +
                ". Stop the manually started sensor or enable managed setup, then retry.");
  }
  return {};
}

Status hand_off_sensor_after_update(std::string_view expected_version, std::chrono::seconds limit,
                                    const std::filesystem::path& sensor) {
  HandOffClock clock;
  clock.sleep = [](std::chrono::seconds s) { std::this_thread::sleep_for(s); };
  const BridgeCaller call = [&sensor](json request) {
    return call_sensor_bridge(sensor, std::move(request), std::nullopt);
  };
  return hand_off_sensor_with(call, expected_version, limit, clock);
}

}  // namespace kestrune::bridge
