#pragma once

// The update worker: the retained copy of the program run with `--update-worker`, which
// installs a staged release once no windowed program of this installation runs, and
// the windowed program's side that starts it.

#include <chrono>
#include <filesystem>
#include <string>

#include "common/result.h"
#include "install/service/installer_run.h"
#include "install/script/update_script.h"

namespace kestrune::install {

inline constexpr std::string_view kInstalledMismatchText =
    "The installed app or sensor did not match the signed update. The installer was retained for recovery.";

// Where the worker checks releases and how long it waits for its locks.
struct WorkerSettings {
  std::string key_text;      // base64 of the updater's minisign public key text
  std::string release_base;  // the release server's base, as releases were verified against it
  UpdateScriptHost host;
  InstallerWait installer_wait;
  std::chrono::nanoseconds updater_wait = std::chrono::seconds(30);
  std::chrono::nanoseconds window_wait = std::chrono::seconds(10);
};

// The program's own settings: the compiled-in release endpoint and key.
WorkerSettings default_worker_settings();

// The worker's whole run in the account's update directory (`--update-worker`).
Status run_update_worker(const WorkerSettings& settings = default_worker_settings());

// The same in a given update directory.
Status run_update_worker_in(const std::filesystem::path& update_dir, const WorkerSettings& settings);

// Starts the retained worker copy for what is staged (or the folder migration, for a
// release of the current layout staged in the earlier layout's folder). The caller ends
// the windowed program after success.
Status start_update_worker(const std::filesystem::path& update_dir,
                           const WorkerSettings& settings = default_worker_settings());

// Deletes the temporary files (".tmp" and six characters) that a killed process left
// in the update directory, and the folders a killed taker of a run mark moved aside
// there (".tmp" and six letters or digits), without crossing a mount point. Only for a holder of `updater.lock`; nothing while another
// writer holds the folder (see `hold_folder_for_writing`); failures are ignored.
void remove_stale_temporary_files(const std::filesystem::path& update_dir);

}  // namespace kestrune::install
