#include "app/start_modes.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <thread>

#include "app/sensor_identity.h"
#include "bridge/sensor_handoff.h"
#include "common/build_info.h"
#include "common/build_info_json.h"
#include "install/migration/folder_migration.h"
#include "install/storage/locks.h"
#include "install/migration/migration_records.h"
#include "install/service/sensor_build_info.h"
#include "install/storage/update_dir.h"
#include "install/service/update_service.h"
#include "install/flow/update_worker.h"
#include "os/end_signals.h"
#include "os/paths.h"
#include "os/process.h"
#include "install/flow/check_and_stage.h"
#include "os/program_output.h"

namespace kestrune::app {

namespace fs = std::filesystem;

ProcessModeOutcome run_process_mode(const std::vector<std::string>& args) {
  const std::string first = args.empty() ? std::string() : args.front();
  if (first == "--update-build-info") {
    const std::string line = build_info_json().dump() + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    return {true, 0};
  }
  const auto code = [](bool ok) { return ok ? 0u : 1u; };
  // A process mode works on this thread until it ends: an end signal ends it at once,
  // with the operations it started and their scratch folders. The watch ends here for
  // a start that goes on to the event loop, which takes the signals from there.
  const os::ExitOnEndSignal ends_on_signal;
  auto pending = install::folder_migration_pending();
  // A check that cannot be made ends the process with code 1; standard error is the one
  // place where a start without a window can say why (a data folder of another account).
  if (!pending) os::print_error("Kestrune: %s\n", pending.error().c_str());
  if (first == "--update-worker") {
    if (!pending) return {true, 1};
    return {true, code(*pending ? install::run_folder_migration().has_value()
                                : install::run_update_worker().has_value())};
  }
  if (first == "--resume-migration") {
    if (!pending) return {true, 1};
    if (!*pending) return {true, 0};
    return {true, code(install::resume_folder_migration(false).has_value())};
  }
  if (first == "--remove-update-service") {
    if (!pending || *pending) return {true, 1};
    install::UpdateScriptHost host;
    host.tools_root = update::update_tools_root();
    return {true, code(install::remove_update_service(args, host).has_value())};
  }
  if (!pending) return {true, 1};
  if (!*pending) return {false, 0};
  auto resumed = install::resume_folder_migration(install::launch_mode_of(args) == LaunchMode::Normal);
  if (!resumed) return {true, 1};
  return *resumed ? ProcessModeOutcome{true, 0} : ProcessModeOutcome{false, 0};
}

shell::SetupOutcome claim_update_window(shell::App& app, bool signed_updates) {
  if (!signed_updates) return shell::SetupOk{};
  auto update_dir = install::update_dir();
  if (!update_dir) return shell::SetupFail{update_dir.error()};
  Status idle = install::inspect_retained_installer(*update_dir / install::kInstallerFile);
  Result<install::LockFile> lock =
      idle ? install::open_lock_file(*update_dir, install::kWindowLock) : std::unexpected(idle.error());
  if (!lock) {
    if (lock.error() == install::kBusyText) return shell::SetupExit{0};
    return shell::SetupFail{lock.error()};
  }
  app.manage(std::make_shared<UpdateWindowLock>(UpdateWindowLock{std::move(*lock)}));
  return shell::SetupOk{};
}

shell::Plugin update_window_plugin(bool signed_updates) {
  shell::Plugin plugin;
  plugin.name = "kestrune-update-window";
  plugin.setup = [signed_updates](shell::App& app) { return claim_update_window(app, signed_updates); };
  return plugin;
}

install::UpdaterHost program_updater(shell::App app) {
  install::UpdaterHost host;
  host.update_app = update::default_update_app();
  host.worker = install::default_worker_settings();
  host.update_dir = [] { return install::update_dir(); };
  host.current_exe = []() -> Result<fs::path> {
    auto exe = os::current_exe();
    if (!exe) return fail(exe.error());
    return *exe;
  };
  host.app_version = std::string(app_version());
  host.build_info = build_info_json();
  host.verified_sensor = [] { return verified_bundled_sensor(); };
  host.sensor_build_info = [](const fs::path& sensor) { return install::read_sensor_build_info(sensor); };
  // A finished folder migration may have left the sensor's scheduled task disabled; its
  // records say so, and the finishing step then neither hands off nor reopens the window.
  host.sensor_migration_task_disabled = [](std::string_view version) {
    return install::sensor_migration_task_disabled(version);
  };
  host.hand_off_sensor = [](std::string_view version, std::chrono::seconds limit, const fs::path& sensor) {
    return bridge::hand_off_sensor_after_update(version, limit, sensor);
  };
  host.reopen = [](const fs::path& program) -> Status {
    os::SpawnOptions options;
    options.program = program.string();
    options.stdout_mode = os::Stdio::Null;
    if (!os::spawn(options)) return fail(std::string(install::kCannotReopenText));
    return {};
  };
  host.pass_period = update::update_timing().pass_period;
  host.pause = [app](std::chrono::milliseconds period) {
    const auto until = std::chrono::steady_clock::now() + period;
    while (!app.exit_requested()) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= until) return true;
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(until - now, std::chrono::milliseconds(100)));
    }
    return false;
  };
  host.exit_application = [app](int code) { app.request_exit(code); };
  return host;
}

void start_background_updater(shell::App& app, LaunchMode mode, bool signed_updates) {
  if (!signed_updates) {
    if (mode != LaunchMode::Normal) app.request_exit(0);
    return;
  }
  spawn_background_updater(app, program_updater(app), mode);
}

void spawn_background_updater(const shell::App& app, install::UpdaterHost host, LaunchMode mode) {
  // The task's outcome is not waited for: it ends the application itself when it has to.
  (void)app.spawn_blocking([app, host = std::move(host), mode] {
    try {
      install::run_background_updater(host, mode);
    } catch (const std::exception& e) {
      os::print_error("kestrune: the background updater stopped: %s\n", e.what());
      if (mode != LaunchMode::Normal) app.request_exit(0);
    }
    return true;
  });
}

}  // namespace kestrune::app
