#pragma once

// Removal of the older program during a folder migration: its own retained, signed
// uninstaller removes it, and what the uninstaller may leave of the sensor (its
// package metadata) is moved into the migration folder. Nothing is deleted here.

#include <filesystem>
#include <string_view>

#include "common/result.h"
#include "install/service/installer_run.h"
#include "install/script/update_script.h"
#include "update/records.h"

namespace kestrune::install {

inline constexpr std::string_view kInvalidPreviousText = "Invalid previous installation.";
inline constexpr std::string_view kPreviousChangedText = "The previous installation changed. Its files were kept.";
inline constexpr std::string_view kCannotRemovePreviousText = "Cannot remove the previous app. Recovery was retained.";
inline constexpr std::string_view kPreviousLockedText =
    "The previous app still has locked files. Close coding agents and retry Kestrune.";
inline constexpr std::string_view kPreviousHasFilesText =
    "The previous app contains files that could not be removed. Its files were kept.";
inline constexpr std::string_view kMetadataBackupExistsText =
    "A previous sensor metadata backup already exists. Its files were kept.";
inline constexpr std::string_view kMetadataNotPreservedText =
    "The previous app metadata could not be preserved. Close coding agents and retry Kestrune.";

// Runs `previous-uninstall.exe` of the migration folder on the older program's folder
// (unless an earlier run already did), keeps the sensor metadata and proves the
// program, `sensor` and `uninstall.exe` gone. `pending.previous` is the build that
// staged the migration. The uninstaller runs from the sealed copy whose signature was
// checked.
Status remove_previous_app(const std::filesystem::path& migration, const std::filesystem::path& old_program,
                           const update::Pending& pending, const UpdateScriptHost& host = {},
                           const InstallerWait& wait = {});

// True when the folder is absent or holds only `_internal/kestrune-*.dist-info`
// folders (with anything inside them).
Result<bool> previous_sensor_is_metadata_only(const std::filesystem::path& folder);

// Moves `sensor` of the older program folder to `previous-sensor-metadata` in the
// migration folder when it holds only metadata.
Status keep_previous_sensor_metadata(const std::filesystem::path& old_folder, const std::filesystem::path& migration);

}  // namespace kestrune::install
