#pragma once

// The update service of one account: the installation record `installation.json`,
// the retained worker copy `worker-<commit>.exe` that the scheduled task runs, and
// the task itself, all owned by exactly one installed program. Everything here is
// blocking; callers hold `updater.lock` and `operation.lock` where they must.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/build_info_json.h"
#include "common/result.h"
#include "install/script/update_script.h"
#include "update/records.h"

namespace kestrune::install {

inline constexpr std::string_view kInstallationFile = "installation.json";
inline constexpr std::string_view kRemovedFile = "removed";
inline constexpr std::string_view kRemovedContent = "removed\n";
inline constexpr std::string_view kInstallerFile = "installer.exe";
// The program's own file name in an installation folder.
inline constexpr std::string_view kAppFileName = "kestrune-desktop";

inline constexpr std::string_view kOtherScheduleOwnerText =
    "Another Kestrune installation owns this account's update schedule.";
inline constexpr std::string_view kCannotRetainInstallationText = "Cannot retain the update installation.";
inline constexpr std::string_view kCannotRestoreText = "Cannot restore automatic updates.";
inline constexpr std::string_view kNoSourceIdentityText = "The app has no source identity.";
inline constexpr std::string_view kInvalidSourceIdentityText = "The app has invalid source identity.";
inline constexpr std::string_view kCannotRetainWorkerText = "Cannot retain the update recovery worker.";
inline constexpr std::string_view kWorkerDiffersText =
    "The retained update worker differs from this app. The current app was kept.";
inline constexpr std::string_view kRecordMissingText = "The update installation record is missing.";
inline constexpr std::string_view kRecordInvalidText = "The update installation record is invalid.";
inline constexpr std::string_view kWorkerPathInvalidText = "The saved update worker path is invalid.";
inline constexpr std::string_view kAppPathInvalidText = "The installed app path is invalid.";
inline constexpr std::string_view kUnicodePathText = "Automatic updates require a Unicode installation path.";
inline constexpr std::string_view kSeparateFolderText =
    "Automatic updates require a separate, private app installation folder.";
inline constexpr std::string_view kCannotLocateInstallationText = "Cannot locate this installation.";
inline constexpr std::string_view kOtherOwnerText = "Another installation owns automatic updates.";
inline constexpr std::string_view kCannotRemoveFilesText = "Cannot remove retained update files.";

// Makes `program` the owner of the account's automatic updates: record, worker copy
// (from `build_info`'s `source_commit`) and scheduled task; deletes a `removed`
// marker; without a pending update, deletes older worker copies.
Status install_update_service(const std::filesystem::path& update_dir, const std::filesystem::path& program,
                              const UpdateScriptHost& host = {},
                              const nlohmann::json& build_info = build_info_json());

// Copies `program` byte for byte to `worker-<source_commit>.exe` in the update
// directory (or proves an existing copy identical) and checks its signature.
Result<std::filesystem::path> retain_update_worker(const std::filesystem::path& update_dir,
                                                   const std::filesystem::path& program,
                                                   const nlohmann::json& build_info,
                                                   const UpdateScriptHost& host = {});

// The record with all its safety rules.
Result<update::Installation> read_installation_record(const std::filesystem::path& update_dir);

// The record, after its app folder has proved private to the account.
Result<update::Installation> load_update_installation(const std::filesystem::path& update_dir,
                                                      const UpdateScriptHost& host = {});

// Where an installed program may live: an absolute path (`//` is a network share and
// refused) of a file named `kestrune-desktop`, in a folder apart from the update
// directory, without `"`, CR, LF or `..`, and with no link on the way.
Status check_app_location(const std::filesystem::path& update_dir, const std::filesystem::path& program);

// True when the path's last component is `worker-` + 40 hexadecimal digits + `.exe`.
bool is_worker_file_name(const std::filesystem::path& path);

// Deletes every worker copy in the update directory but `keep`; failures are ignored.
void remove_stale_workers(const std::filesystem::path& update_dir,
                          const std::optional<std::filesystem::path>& keep);

// The removal mode: `args` are the program's arguments after its name, the first
// being `--remove-update-service`, the optional second the installed program whose
// service is removed (else the running program).
Status remove_update_service(const std::vector<std::string>& args, const UpdateScriptHost& host = {});

}  // namespace kestrune::install
