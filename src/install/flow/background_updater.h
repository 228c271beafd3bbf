#pragma once

// The automatic update of the desktop program: the background updater task (the
// windowed program's service step and passes every few minutes, or one pass of a
// windowless launch) and the finishing of an installed update.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "install/flow/launch_mode.h"
#include "install/flow/update_worker.h"
#include "update/records.h"
#include "update/update_app.h"

namespace kestrune::install {

inline constexpr std::string_view kCannotLocateText = "Cannot locate Kestrune.";
inline constexpr std::string_view kCannotLocateUpdatedText = "Cannot locate the updated app.";
inline constexpr std::string_view kCannotReopenText = "Cannot reopen the updated app.";
inline constexpr std::string_view kNoPendingText = "There is no pending update.";
inline constexpr std::string_view kReopenInstalledText = "Reopen the installed app to finish its update.";
inline constexpr std::string_view kSensorMetadataText = "The installed app and sensor have different build metadata.";

// What the updater needs of the program around it. `program_updater` in the desktop
// program wires the real ones; tests wire their own.
struct UpdaterHost {
  update::UpdateApp update_app;  // the release check and staging
  WorkerSettings worker;         // the key and release base of stored releases, the script host
  std::function<Result<std::filesystem::path>()> update_dir;
  std::function<Result<std::filesystem::path>()> current_exe;
  std::string app_version;
  nlohmann::json build_info;  // the compiled-in build information
  // The bundled sensor executable, proved to carry this program's version.
  std::function<Result<std::filesystem::path>()> verified_sensor;
  std::function<nlohmann::json(const std::filesystem::path& sensor)> sensor_build_info;
  // Whether the folder migration left the sensor's scheduled task disabled for a version.
  std::function<Result<bool>(std::string_view version)> sensor_migration_task_disabled;
  // The sensor takes over the new version (the post-update hand-off).
  std::function<Status(std::string_view expected_version, std::chrono::seconds limit,
                       const std::filesystem::path& sensor)>
      hand_off_sensor;
  // Starts the running program again without arguments.
  std::function<Status(const std::filesystem::path& program)> reopen;
  std::chrono::nanoseconds lock_wait = std::chrono::seconds(180);
  std::chrono::milliseconds pass_period = std::chrono::seconds(300);
  // Waits between passes; false when the program is ending meanwhile.
  std::function<bool(std::chrono::milliseconds)> pause;
  // Ends the application with the exit code (never returns in the program).
  std::function<void(int)> exit_application;
};

// The windowed program's service step: makes this program the owner of the account's
// automatic updates. A failure is recorded in the state when `updater.lock` is free.
Status run_service_step(const UpdaterHost& host);

// One pass; true when it asks to end the windowed program (the update worker took over).
Result<bool> run_update_pass(const UpdaterHost& host, LaunchMode mode);

// The whole task: the service step (windowed program), then passes every
// `pass_period` in the windowed program, or one pass and the end of a windowless launch.
void run_background_updater(const UpdaterHost& host, LaunchMode mode);

// Closes an installed update once the running program and its sensor carry the
// pending release; true when the window is to be reopened. For a holder of
// `updater.lock` and `operation.lock`; `state` is changed in place.
Result<bool> finish_pending_update(const UpdaterHost& host, const std::filesystem::path& update_dir,
                                   update::State& state);

}  // namespace kestrune::install
