#pragma once

// The desktop preferences file `desktop-preferences.json`: whether the tray item is shown.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace kestrune::app {

inline constexpr std::string_view kPreferencesFileName = "desktop-preferences.json";

struct Preferences {
  bool show_in_menu_bar = false;
};

// Decodes the file's bytes. Anything that is not exactly a well-formed record (a missing,
// duplicated or non-boolean `show_in_menu_bar`, text after the value other than white space,
// a byte-order mark, bytes that are not JSON) gives nullopt; callers treat that as off.
// Other members are ignored; a JSON array holding exactly one boolean is the record's
// array form.
std::optional<Preferences> parse_preferences(std::string_view bytes);

// The most of the file that is read: the record is 26 bytes at most, white space and
// other members aside; a larger file is unreadable.
inline constexpr std::uint64_t kPreferencesReadCap = 64 * 1024;

// Reads the file; a missing, unreadable or malformed file means off, and so does
// anything but a regular file (a FIFO, a device, a folder) or a file over the cap.
Preferences read_preferences(const std::filesystem::path& path);

// The compact form written to disk: {"show_in_menu_bar":true} without a line break.
std::string preferences_bytes(const Preferences& preferences);

// Writes the file atomically, creating its folder and the folders above it. The failure
// text says why, for the caller to replace with its own.
Status write_preferences(const std::filesystem::path& path, const Preferences& preferences);

}  // namespace kestrune::app
