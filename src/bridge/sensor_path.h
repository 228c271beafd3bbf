#pragma once

// Where the sensor executable lies below the program's resource directory.

#include <filesystem>

#include "common/result.h"

namespace kestrune::bridge {

// The sensor executable's path: the resource directory joined with `runtime` when
// that entry exists (links followed), else `sensor`; in it `kestrune.exe` when that
// entry exists (a link in it not followed), else `kestrune-sensor.exe`. Only forms
// the path: nothing is started and no link is refused. Fails with "unknown path"
// when the resource directory cannot be resolved.
Result<std::filesystem::path> bundled_sensor_path();

// The same below a given resource directory.
std::filesystem::path sensor_path_in(const std::filesystem::path& resource_dir);

}  // namespace kestrune::bridge
