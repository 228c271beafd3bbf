#pragma once

// What one running desktop program holds for the sensor request bridge: the shared
// objects, the usage helper, and the services of the rest of the program that a
// request run calls. The services are plain functions so that the shell, the
// request console and the tests can each wire their own (the window operations of the
// console are recorded instead of performed; tests drive the update services).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "bridge/bridge_state.h"
#include "bridge/gate_line.h"
#include "bridge/trash_progress.h"
#include "bridge/usage_helper.h"
#include "common/result.h"

namespace kestrune::bridge {

// The update installation's services behind the page's update actions and the
// `desktop_update` member of a status reply.
struct UpdateServices {
  // The automatic-update status object, or nothing.
  std::function<std::optional<Json>()> update_status_for_sensor;
  // `desktop.update.status` (runs on the blocking pool).
  std::function<Result<Json>()> update_status_task;
  // `desktop.update.check` (no version) and `desktop.update.install` (a version).
  std::function<Result<Json>(std::optional<std::string>)> run_manual_update;
  // `desktop.update.cancel`.
  std::function<Result<Json>()> cancel_manual_update;
  // Removal through the program's own uninstaller (the program exits after success).
  std::function<Status()> run_windows_uninstaller;
};

// What a check or install answers in a build whose signed updates are disabled.
inline constexpr std::string_view kUpdatesUnsupportedText =
    "This build does not support in-app updates. Install a Kestrune release with update support.";

// The services of a build whose signed updates are disabled.
UpdateServices disabled_update_services();

// Blocking work of a desktop-only action, kept off the command threads. `gated`, when
// set, runs first, alone in the gate line (it takes the gate itself and lets it go
// before it returns); `run` then runs on the blocking pool and gives the answer.
struct BlockingWork {
  std::move_only_function<void()> gated;
  std::move_only_function<Result<Json>()> run;
  // The answer when a step throws (a failed task).
  std::string failed_text;

  static BlockingWork of(std::move_only_function<Result<Json>()> run, std::string failed_text = {}) {
    BlockingWork work;
    work.run = std::move(run);
    work.failed_text = std::move(failed_text);
    return work;
  }
};

// The rest of the program, as the bridge uses it.
struct BridgeHost {
  // The checked sensor executable (its build information matches this program).
  std::function<Result<std::filesystem::path>()> verified_sensor;
  // The folder of the action log; none when it cannot be resolved.
  std::function<std::optional<std::filesystem::path>()> log_dir;
  // Appends one action-log line; never fails.
  ActionLogWriter append_log;
  // Records the outcome of one bridged request in the action log; never fails.
  std::function<void(std::string_view action, std::chrono::steady_clock::time_point started,
                     const kestrune::Status& outcome)>
      record_action;
  std::function<Status(const std::string& url)> open_google_sign_in;
  std::function<Status(const std::string& path)> open_config_folder;
  std::function<Status()> open_support_mail;
  // `desktop.dashboard` with the page's server URL: work whose answer is null or the
  // failure text. Building it only reads the URL; the local dashboard sign-in asks the
  // sensor in the gated step.
  std::function<BlockingWork(const std::string& server_url)> open_dashboard;
  // Shows (or re-creates) the main window.
  std::function<Status()> show_main_window;
  // Asks the application to end in order with the exit code.
  std::function<void(int)> request_exit;
  // The update directory and `operation.lock` in it, taken once without waiting. The
  // lock is held while the returned value lives.
  std::function<Result<std::shared_ptr<void>>()> open_operation_lock;
};

struct BridgeApp {
  SensorGate gate;
  // Where the page's requests wait for the gate without holding a thread.
  std::shared_ptr<GateLine> gate_line = std::make_shared<GateLine>();
  SensorSnapshot snapshot;
  EnrollmentPreviews previews{0};
  Usage usage;
  UpdateServices updates = disabled_update_services();
  BridgeHost host;
};

}  // namespace kestrune::bridge
