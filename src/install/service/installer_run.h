#pragma once

// Running the signed installer silently, proving what it installed, and starting
// update processes. Everything here is blocking; the installer is never killed.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "install/script/update_script.h"
#include "os/process.h"
#include "update/records.h"
#include "update/release.h"

namespace kestrune::install {

inline constexpr std::string_view kNoLaterOrderText = "The retained update has no later signed publication order.";
inline constexpr std::string_view kInstallerUnavailableText =
    "The retained installer is unavailable. Reopen Kestrune to retry.";
inline constexpr std::string_view kCannotStartInstallerText =
    "Cannot start the signed installer. The update was retained for retry.";
inline constexpr std::string_view kCannotCheckInstallerText = "Cannot check the running installer.";
inline constexpr std::string_view kInstallerFailedText =
    "The signed installer did not finish. The update was retained for retry.";
inline constexpr std::string_view kInstallerStillRunningText =
    "The signed installer is still running. The update was retained for recovery.";
inline constexpr std::string_view kCannotReadInstalledText = "Cannot read installed app metadata.";
inline constexpr std::string_view kInstalledInvalidText = "The installed app metadata is invalid.";
inline constexpr std::string_view kAnotherBuildText = "Another app build is present. Its current installation was kept.";
inline constexpr std::string_view kInstalledVersionInvalidText = "The installed app version is invalid.";
inline constexpr std::string_view kDifferentMetadataText =
    "The installed app has different metadata from its signed publication.";
inline constexpr std::string_view kInstalledChangedText =
    "The installed app changed during the update. Its current version was kept.";
inline constexpr std::string_view kSensorIncompleteText =
    "A newer app is installed but its sensor is incomplete. Reinstall that release to repair it.";
inline constexpr std::string_view kCannotInspectInstallerText = "Cannot inspect the retained Windows installer.";
inline constexpr std::string_view kCannotStartWorkerText = "Cannot start the automatic update worker.";

// How long an installer may run, and how often it is asked whether it has ended.
struct InstallerWait {
  std::chrono::nanoseconds limit = std::chrono::seconds(900);
  std::chrono::nanoseconds interval = std::chrono::milliseconds(200);
};

struct InstallerRun {
  std::string_view key_text = update::kBuiltInKeyText;  // the updater's minisign key
  std::string_view release_base = update::kReleaseBase;
  UpdateScriptHost host;
  InstallerWait wait;
};

// Verifies the retained `installer.exe` once more (release order, file, minisign
// signature and digest, program signature), checks the app location and folder, and
// runs it with "/S", "/UPDATE" and the app folder until it ends. The installer's run
// mark is held from the first check until the installer itself has ended, also should
// this process end first, and never by what the installer starts; what is checked and
// run is a sealed copy of its bytes, so nothing written to the file or put at its path
// meanwhile ever runs (checked_program.h). `refused`, when given, is set when the
// retained installer itself was refused before it ran: missing, not a plain file of one
// link, not runnable, changed against its release, or without a valid program
// signature. An operation that could not be carried out (no descriptor, memory or room
// left, an I/O error, a check that could not run) refuses nothing.
Status run_signed_installer(const std::filesystem::path& update_dir, const std::filesystem::path& program,
                            const update::Pending& working, const InstallerRun& run = {},
                            bool* refused = nullptr);

// "/D=" followed by the app folder. The installer receives it as one argument of
// its own, so the folder is passed as it is (no quoting, no separator change).
std::string installer_directory_argument(const std::filesystem::path& app_folder);

// Asks every `wait.interval` whether the installer has ended, until `wait.limit`.
Status wait_for_installer(const os::Child& installer, const InstallerWait& wait = {});

// The build information the installed program prints for `--update-build-info`,
// once its signature has been checked.
Result<nlohmann::json> read_installed_build_info(const std::filesystem::path& program,
                                                 const UpdateScriptHost& host = {});

// What `check_installed_runtime` found.
struct InstalledRuntime {
  bool installed = false;   // false: the pending release still has to be installed
  nlohmann::json build;     // the installed program's build information, when installed
};

// Whether the installed program and its sensor carry the pending release.
Result<InstalledRuntime> check_installed_runtime(const std::filesystem::path& program, const update::Pending& working,
                                                 const UpdateScriptHost& host = {});

// Succeeds when no installation runs the retained installer (also when it is missing
// or damaged: the installation refuses that); the contention text while an installer
// started from it has not ended. It reads the installer's run mark alone: neither the
// installer file, its readers, writers and locks, nor any other process count.
Status inspect_retained_installer(const std::filesystem::path& path);

// Starts `program` with the single argument, its standard streams on the null
// device, and leaves it running. With `program_fd`, the open file is started, not
// whatever the path names by then: the copy that was checked is the copy that runs.
Status spawn_with_argument(const std::filesystem::path& program, std::string_view argument, int program_fd = -1);

}  // namespace kestrune::install
