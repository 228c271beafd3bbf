#pragma once

// Moving an installation of the earlier folder layout to the current one. The process
// modes and the update worker call these four entry points; the steps behind them live
// beside this file.

#include <filesystem>

#include "common/result.h"

namespace kestrune::install {

// Whether a folder migration was recorded and has not finished yet.
Result<bool> folder_migration_pending();

// Picks up a pending migration: true when the migration worker was started, false when
// the migration turned out to be complete. `windowed` is true for a normal windowed start.
Result<bool> resume_folder_migration(bool windowed);

// The migration worker (`--update-worker` while a migration is pending).
Status run_folder_migration();

// Hands a staged release of the current layout, found in the earlier layout's update
// folder, over to a folder migration and starts its worker.
Status start_folder_migration(const std::filesystem::path& update_dir, const std::filesystem::path& program,
                              const std::filesystem::path& worker);

}  // namespace kestrune::install
