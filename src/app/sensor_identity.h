#pragma once

// Trusting the sensor executable: not a link, and built exactly as this program.

#include <filesystem>
#include <string_view>

#include <nlohmann/json.hpp>

#include "install/service/sensor_build_info.h"
#include "common/result.h"

namespace kestrune::app {

// Refuses a path whose own entry (last component) is a symbolic link with "The
// sensor installation path must not be a symbolic link."; an entry that cannot be
// read passes.
Status ensure_not_symlink(const std::filesystem::path& path);

using install::read_sensor_build_info;

// The bundled sensor's path once it has passed both checks, looked at afresh on
// every call; else the path look-up's text, the link text, or "The bundled sensor
// does not match Kestrune {version}. Reinstall this app.".
Result<std::filesystem::path> verified_bundled_sensor();

// The same for the sensor below a given resource directory and a given own version.
Result<std::filesystem::path> verified_sensor_in(const Result<std::filesystem::path>& resource_dir,
                                                 std::string_view own_version);

}  // namespace kestrune::app
