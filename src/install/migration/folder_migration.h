#pragma once

// Moving an installation of the earlier folder layout to the current one. The process
// modes and the update worker call these four entry points; the steps behind them live
// beside this file.

#include <filesystem>
#include <string_view>

#include "common/result.h"
#include "install/migration/migration_context.h"

namespace kestrune::install {

inline constexpr std::string_view kNotStandardInstallText =
    "Automatic folder migration requires the standard per-user installation.";
inline constexpr std::string_view kBothDataLocationsText =
    "Both Windows data locations exist. No installation was changed.";
inline constexpr std::string_view kAppFolderExistsText = "The new application directory already exists. Its files were kept.";
inline constexpr std::string_view kAlreadyCompleteText =
    "Windows folder migration is already complete. Reopen the installed app.";
inline constexpr std::string_view kMissingMigrationReleaseText = "Missing Windows migration release.";
inline constexpr std::string_view kAppChangedText = "The app changed before Windows migration. Its data was kept.";
inline constexpr std::string_view kOtherMigrationText = "Another Windows migration is pending.";
inline constexpr std::string_view kCannotRetainInstallerText = "Cannot retain the migration installer.";
inline constexpr std::string_view kInvalidRetainedWorkerText = "Invalid retained worker.";
inline constexpr std::string_view kCannotRetainMigrationWorkerText = "Cannot retain the migration worker.";
inline constexpr std::string_view kCannotRetainUninstallerText = "Cannot retain the previous signed uninstaller.";
inline constexpr std::string_view kCannotLocateInstalledAppText = "Cannot locate the installed app.";

// Whether a folder migration was recorded and has not finished yet.
Result<bool> folder_migration_pending();

// Picks up a pending migration: true when the migration worker was started, false when
// the migration turned out to be complete. `windowed` is true for a normal windowed start.
Result<bool> resume_folder_migration(bool windowed);
Result<bool> resume_folder_migration(bool windowed, const MigrationContext& context);

// The migration worker (`--update-worker` while a migration is pending).
Status run_folder_migration();

// Hands a staged release of the current layout, found in the earlier layout's update
// folder, over to a folder migration and starts its worker.
Status start_folder_migration(const std::filesystem::path& update_dir, const std::filesystem::path& program,
                              const std::filesystem::path& worker);
Status start_folder_migration(const std::filesystem::path& update_dir, const std::filesystem::path& program,
                              const std::filesystem::path& worker, const MigrationContext& context);
// With `worker_copy`, an open copy of the retained worker that the caller has checked
// (or -1): the migration's worker is copied from it, not read again from `worker`.
Status start_folder_migration(const std::filesystem::path& update_dir, const std::filesystem::path& program,
                              const std::filesystem::path& worker, int worker_copy, const MigrationContext& context);

}  // namespace kestrune::install
