#pragma once

// The installation ID: a random, private, per-account identifier kept in the update
// directory as `desktop-installation-id` (32 lowercase hexadecimal digits).

#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"
#include "install/script/update_script.h"

namespace kestrune::install {

inline constexpr std::string_view kInstallationIdFile = "desktop-installation-id";
inline constexpr std::string_view kUnreadableIdText =
    "Cannot read the private installation ID. The current app was kept.";
inline constexpr std::string_view kInvalidIdText = "The private installation ID is invalid.";
inline constexpr std::string_view kCannotSaveIdText = "Cannot save the installation ID.";

// Reads the stored ID after proving the file private, or creates, privatises and
// stores a new one without replacing an ID that another process stored first.
Result<std::string> load_or_create_installation_id(const std::filesystem::path& update_dir,
                                                   const UpdateScriptHost& host = {});

}  // namespace kestrune::install
