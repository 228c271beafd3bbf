/*
 * Connects the bridge's update services to the update installation. Both status readers go through
 * install::read_update_status with program_update_dir. wire_update_services stores lambdas on
 * app.updates that capture the signed-updates flag. It builds one ManualUpdateHost and one
 * ManualUpdate, held by shared pointers, so the run and cancel services act on the same manual
 * update.
 */
#include "app/update_actions.h"

#include <memory>

#include "common/build_info.h"
#include "install/storage/locks.h"
#include "install/flow/manual_update.h"
#include "install/storage/update_dir.h"
#include "install/script/update_script.h"
#include "install/service/update_service.h"
#include "install/service/update_state.h"
#include "install/flow/update_worker.h"
#include "os/paths.h"
#include "install/flow/check_and_stage.h"

namespace kestrune::app {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A named function rather than a lambda, so the same callable can be handed both to the status
// read and to the manual update host as its update directory.
Result<fs::path> program_update_dir() { return install::update_dir(); }

}  // namespace

Result<json> update_status_task(bool signed_updates, bridge::SensorGate& gate) {
  auto status = install::read_update_status(signed_updates, program_update_dir);
  if (!status) return fail(status.error());
  // A read that succeeds with no status, as when signed updates are off, answers JSON null rather
  // than a failure.
  if (!*status) return json(nullptr);
  const json& reply = **status;
  const auto state = reply.find("state");
  if (state != reply.end() && *state == "updated") {
    // Tried only; every outcome is ignored and both are let go at once.
    if (auto held = gate.try_lock()) {
      // The lock file returned here is a temporary, so it is released at the end of this
      // statement, before the gate guard ends at the closing brace.
      if (auto dir = install::update_dir()) (void)install::open_lock_file(*dir, install::kOperationLock);
    }
  }
  return reply;
}

std::optional<json> update_status_for_sensor(bool signed_updates) {
  auto status = install::read_update_status(signed_updates, program_update_dir);
  // A failed read and an empty status are not told apart here; both give nothing.
  if (!status || !*status) return std::nullopt;
  return std::move(**status);
}

void wire_update_services(bridge::BridgeApp& app, UpdateWiring wiring) {
  const bool enabled = wiring.signed_updates;
  bridge::UpdateServices& services = app.updates;
  services.update_status_for_sensor = [enabled] { return update_status_for_sensor(enabled); };
  // The gate is captured by address, so these services must not be called after `app` is gone.
  services.update_status_task = [enabled, gate = &app.gate] { return update_status_task(enabled, *gate); };

  auto host = std::make_shared<install::ManualUpdateHost>();
  host->signed_updates = enabled;
  host->update_dir = program_update_dir;
  // When the wiring gives no running program, the path of this executable is used, and a failure
  // to find it is passed on as the error.
  host->running_program = wiring.running_program ? std::move(wiring.running_program)
                                                 : []() -> Result<fs::path> {
    auto exe = os::current_exe();
    if (!exe) return fail(exe.error());
    return *exe;
  };
  const install::UpdateScriptHost tools{.tools_root = update::update_tools_root()};
  host->install_service = [tools](const fs::path& dir, const fs::path& program) {
    return install::install_update_service(dir, program, tools);
  };
  host->update_app = update::default_update_app();
  if (wiring.sensor_path) host->update_app.sensor_path = std::move(wiring.sensor_path);
  host->start_worker = [](const fs::path& dir) { return install::start_update_worker(dir); };
  // The wiring is consumed: its exit callback is moved into the host.
  host->exit_application = std::move(wiring.exit_application);
  host->app_version = std::string(app_version());
  auto manual = std::make_shared<install::ManualUpdate>();
  // `host` and `manual` are shared with the cancel service below, so a cancel reaches the manual
  // update that this run is driving.
  services.run_manual_update = [host, manual](std::optional<std::string> version) {
    return install::run_manual_update(*manual, *host, std::move(version));
  };
  services.cancel_manual_update = [manual] { return install::cancel_manual_update(*manual); };
}

}  // namespace kestrune::app
