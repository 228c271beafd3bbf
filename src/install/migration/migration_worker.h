#pragma once

// The folder-migration worker: one resumable transaction that takes over the older
// installation, removes the older program, installs the layout-2 release into
// `Kestrune/app`, has its sensor move the data, activates automatic updates in the
// current update folder and marks the migration complete. Every step tests the disk
// before it acts, so a run interrupted anywhere is simply repeated.

#include <string_view>

#include "common/result.h"
#include "install/migration/migration_context.h"

namespace kestrune::install {

inline constexpr std::string_view kMissingTransactionText = "Missing migration transaction.";
inline constexpr std::string_view kNotAuthorizedText = "The signed release does not authorize this folder migration.";
inline constexpr std::string_view kSourceChangedText = "The installed app changed before migration. Its data was kept.";
inline constexpr std::string_view kMigratedMismatchText =
    "The migrated app does not match its signed release. Recovery was retained.";
inline constexpr std::string_view kMissingMigratedVersionText = "Missing migrated app version.";
inline constexpr std::string_view kCannotActivateText = "Cannot activate migrated updates.";

Status run_migration_worker(const MigrationContext& context);

}  // namespace kestrune::install
