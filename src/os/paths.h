#pragma once

// Per-user folders and the program's own location.

#include <expected>
#include <filesystem>
#include <string>

namespace kestrune::os {

// The text every folder look-up below fails with.
inline constexpr const char* kUnknownPath = "unknown path";

// The per-user folder for local application data (the Local AppData stand-in):
// $XDG_DATA_HOME when it is an absolute path, else ~/.local/share.
std::expected<std::filesystem::path, std::string> local_app_data_dir();

// The per-user folder for roaming configuration (the Roaming AppData stand-in):
// $XDG_CONFIG_HOME when it is an absolute path, else ~/.config.
std::expected<std::filesystem::path, std::string> roaming_app_data_dir();

// The user's home folder: $HOME when it is an absolute path, else the password
// database's entry.
std::expected<std::filesystem::path, std::string> home_dir();

// The path of the running executable, from /proc/self/exe.
std::expected<std::filesystem::path, std::string> current_exe();

// The program's resource directory: the folder that holds the running executable.
std::expected<std::filesystem::path, std::string> resource_dir();

}  // namespace kestrune::os
