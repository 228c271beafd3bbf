#pragma once

// The update that the user starts from the web interface: a check, or the install of
// the version the page was offered, with the same locks, state file and release
// check as the background updater, but without the staged rollout, cancellable until
// installation starts, and answered with the update status. At most one runs at a
// time; `ManualUpdate` holds the one that runs now.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "bridge/bridge_app.h"
#include "common/guarded.h"
#include "common/result.h"
#include "install/storage/locks.h"
#include "update/cancel_flag.h"
#include "update/update_app.h"

namespace kestrune::install {

using bridge::kUpdatesUnsupportedText;
inline constexpr std::string_view kUninstalledText = "Kestrune was uninstalled. Install it again before updating.";
inline constexpr std::string_view kFinishPendingText =
    "Reopen Kestrune to finish the pending update before checking again.";
inline constexpr std::string_view kCannotLocateAppText = "Cannot locate Kestrune.";
inline constexpr std::string_view kCannotCancelText = "Cannot cancel the update.";
inline constexpr std::string_view kNothingToCancelText = "There is no cancellable update running.";
inline constexpr std::string_view kInstallStartedText = "Installation has started and cannot be cancelled.";

// The cancel record of the manual update that runs now; empty when none runs.
using ManualUpdate = Guarded<std::shared_ptr<update::CancelFlag>>;

// What a manual update needs of the program around it.
struct ManualUpdateHost {
  // Whether this build's context enables signed updates.
  bool signed_updates = false;
  std::function<Result<std::filesystem::path>()> update_dir;
  // The running program's executable.
  std::function<Result<std::filesystem::path>()> running_program;
  // Makes the running program the owner of the account's automatic updates.
  std::function<Status(const std::filesystem::path& update_dir, const std::filesystem::path& program)>
      install_service;
  // The release endpoint, build information and update operations.
  update::UpdateApp update_app;
  // Starts the update worker for the staged installer.
  std::function<Status(const std::filesystem::path& update_dir)> start_worker;
  // Ends the application with the exit code; does not return.
  std::function<void(int)> exit_application;
  // The running program's version.
  std::string app_version;
  // How long each of the two lock waits may last.
  std::chrono::nanoseconds lock_limit = std::chrono::seconds(180);
};

// The reply of a build or installation that cannot update itself in the app.
nlohmann::json unavailable_reply(std::string_view error);

// `updater.lock` and `operation.lock`, held while this lives.
struct UpdateLocks {
  LockFile updater;
  std::optional<LockFile> operation;
};

// Waits for `updater.lock`, then `operation.lock` (each up to `limit`, a try every
// 100 ms) as one cancellable phase. Nothing (no locks) when it was cancelled.
Result<std::optional<UpdateLocks>> acquire_update_locks(const std::filesystem::path& update_dir,
                                                        update::CancelFlag& cancel, std::chrono::nanoseconds limit);

// `desktop.update.check` (no version) and `desktop.update.install` (the page's
// version): the update status object, the unavailable reply, or a failure text.
// After it started the update worker it ends the application instead of answering.
Result<nlohmann::json> run_manual_update(ManualUpdate& manual, const ManualUpdateHost& host,
                                         std::optional<std::string> version);

// `desktop.update.cancel`: null, or a failure text.
Result<nlohmann::json> cancel_manual_update(ManualUpdate& manual);

}  // namespace kestrune::install
