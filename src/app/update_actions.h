#pragma once

// The page's update actions and the `desktop_update` member of status replies, wired
// to the update installation: the update status read from the state file, and the
// manual update with its cancellation. A build whose context enables no signed
// updates answers their disabled forms.

#include <filesystem>
#include <functional>

#include <nlohmann/json.hpp>

#include "bridge/bridge_app.h"
#include "common/result.h"

namespace kestrune::app {

struct UpdateWiring {
  bool signed_updates = false;
  // Ends the application with the exit code once the update worker runs; does not
  // return.
  std::function<void(int)> exit_application;
  // The running program (default: this executable).
  std::function<Result<std::filesystem::path>()> running_program;
  // The sensor executable that names the release server's proxy (default: the one
  // beside the program).
  std::function<Result<std::filesystem::path>()> sensor_path;
};

// Replaces the bridge's update services with the program's own.
void wire_update_services(bridge::BridgeApp& app, UpdateWiring wiring);

// `desktop.update.status`: null when signed updates are off, else the status object.
// An `updated` status first tries the request gate and `operation.lock` once each,
// without waiting, and lets both go again.
Result<nlohmann::json> update_status_task(bool signed_updates, bridge::SensorGate& gate);

// The status object for a sensor `status` reply, or nothing (updates off, or the
// status cannot be read).
std::optional<nlohmann::json> update_status_for_sensor(bool signed_updates);

}  // namespace kestrune::app
