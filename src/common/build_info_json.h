#pragma once

#include <nlohmann/json.hpp>

namespace kestrune {

// The compiled-in build information as a JSON value (null should it not parse,
// which the generated text never does). `nlohmann::json` keeps keys sorted, so
// `dump()` gives the compact, sorted form that `--update-build-info` prints.
nlohmann::json build_info_json();

}  // namespace kestrune
