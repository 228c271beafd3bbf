#pragma once

#include <string>
#include <vector>

#include "common/result.h"

namespace kestrune::hook {

// The whole program after start-up: dispatches on the arguments and discards every
// failure. The exit code is always 0.
int hook_main(const std::vector<std::string>& args);

// The version line: "kestrune " and the build information's version, or nothing when
// the stored text does not read as an object with a string version.
std::string version_line(std::string_view build_info);

}  // namespace kestrune::hook
