#pragma once

// The two per-user folder layouts, the migration folder `Kestrune/migration` with its
// records and markers, and the small readers that the migration steps share.

#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "install/service/checked_program.h"
#include "install/script/update_script.h"
#include "install/storage/update_dir.h"

namespace kestrune::install {

inline constexpr std::string_view kMigrationStateFile = "desktop-update.json";
inline constexpr std::string_view kMigrationRecordFile = "installation.json";
inline constexpr std::string_view kMigrationInstallerFile = "installer.exe";
inline constexpr std::string_view kPreviousUninstallerFile = "previous-uninstall.exe";
inline constexpr std::string_view kOldAppRemovedFile = "old-app-removed";
inline constexpr std::string_view kOldAppRemovedContent = "removed\n";
inline constexpr std::string_view kPreviousSensorMetadataFolder = "previous-sensor-metadata";
inline constexpr std::string_view kSensorMigrationFile = "sensor-migration.json";
inline constexpr std::string_view kCompleteFile = "complete";
inline constexpr std::string_view kCompleteContent = "2\n";
inline constexpr std::string_view kLayoutMigrationRemovedContent = "layout migration\n";
// The layout that a release for the current folders carries.
inline constexpr std::uint64_t kCurrentLayout = 2;

inline constexpr std::string_view kMissingSourceText = "Missing migration source.";
inline constexpr std::string_view kInvalidSourceText = "Invalid migration source.";
inline constexpr std::string_view kInvalidSourceLocationText = "Invalid migration source location.";
inline constexpr std::string_view kMissingWorkerText = "Missing migration worker.";
inline constexpr std::string_view kInvalidWorkerText = "Invalid migration worker.";
inline constexpr std::string_view kInvalidWorkerLocationText = "Invalid migration worker location.";
inline constexpr std::string_view kCannotRecordMigrationText = "The migration paths cannot be recorded as text.";

// The folders and programs of both layouts below one local data folder.
struct MigrationLayout {
  std::filesystem::path local;         // the local data folder
  std::filesystem::path old_program;   // Kestrune/<program>
  std::filesystem::path program;       // Kestrune/app/<program>
  std::filesystem::path app_folder;    // Kestrune/app
  std::filesystem::path data_folder;   // Kestrune/data
  std::filesystem::path migration;     // Kestrune/migration
  std::filesystem::path old_updates;   // Kestrune Sensor/desktop-update
  std::filesystem::path new_updates;   // Kestrune/data/desktop-update

  // Below `local`, with the layout folders of a data folder of the account's own.
  static MigrationLayout below(const std::filesystem::path& local);
  // In the account's layout folders (account_layout).
  static MigrationLayout in(const AccountLayout& folders);
};

// The layout in the account's layout folders, or "Cannot locate private app data.", or
// the refusal of a layout folder of another account.
Result<MigrationLayout> migration_layout();

// Equal components, letter case counting; repeated separators and inner `.` steps
// make no difference.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// The sensor executable of an installed program folder: `runtime/kestrune.exe` when
// the folder `runtime` exists there, else `sensor/kestrune.exe`.
std::filesystem::path sensor_executable_in(const std::filesystem::path& app_folder);

// `source_executable` of the migration record: the program that started the migration.
Result<std::filesystem::path> read_migration_source();

// `worker` of the migration record in `migration`: a worker file in that folder,
// without links, with a valid program signature. The copy that was checked is held for
// the start: the worker is started from it, never again from its path.
Result<CheckedProgram> locate_migration_worker(const std::filesystem::path& migration,
                                               const UpdateScriptHost& host = {});

// Writes the record (compact, keys sorted) through the updater's atomic write.
Status write_migration_record(const std::filesystem::path& migration, const nlohmann::json& record);

// True when the sensor's result says that it finished and left its task disabled.
bool migration_result_disables_task(const nlohmann::json& result);

// True when the migration is complete, reached `version`, and the sensor's result
// disables its task. Takes no lock and never writes.
Result<bool> sensor_migration_task_disabled(std::string_view version);

// Points the account's update task at `worker` (owned by `directory`), taking over
// the task of `previous_directory`.
Status schedule_folder_migration_task(const std::filesystem::path& directory, const std::filesystem::path& worker,
                                      const std::filesystem::path& previous_directory,
                                      const UpdateScriptHost& host = {});

}  // namespace kestrune::install
