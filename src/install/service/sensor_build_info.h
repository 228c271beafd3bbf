#pragma once

// The sensor executable's own build information.

#include <filesystem>

#include <nlohmann/json.hpp>

namespace kestrune::install {

// Runs the executable with the single argument `build-info` (60 s, at most 16384
// bytes of output) and gives the JSON document it printed, or null when it could not
// be started, failed, exited with a code other than 0 or printed no valid JSON. With
// `program_fd`, that open file runs (under the executable's name), not whatever the
// path names by then.
nlohmann::json read_sensor_build_info(const std::filesystem::path& executable, int program_fd = -1);

}  // namespace kestrune::install
