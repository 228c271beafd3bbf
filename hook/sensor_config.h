#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "hook/json_text.h"
#include "hook/platform.h"

namespace kestrune::hook {

// What the hook reads from the sensor's YAML configuration.
struct SensorConfig {
  platform::Endpoint listener;
  std::string token;  // empty: no token
  std::uint32_t owner = 0;  // account owning the configuration file
};

// The type a plain (untagged, unquoted) YAML scalar has under the YAML 1.2 core schema.
enum class ScalarType { Null, Bool, Int, Float, String };
ScalarType core_schema_type(std::string_view plain);

// The configuration path: `sensor_config` when `explicit_config` is true, else the
// environment's override when non-empty, else `sensor_config` (which must be a string
// either way).
Result<std::string> choose_config_path(const Json& descriptor, const std::optional<std::string>& override_path);

// A socket address (dotted IPv4 or bracketed IPv6 with an optional numeric zone, then
// a port) that must be loopback with a port other than 0.
Result<platform::Endpoint> parse_listener(std::string_view text);

// The listener and token from the configuration text (UTF-8 already checked).
Result<SensorConfig> parse_sensor_config(const std::string& text);

// Opens, reads and checks the configuration file.
Result<SensorConfig> load_sensor_config(const std::string& path);

}  // namespace kestrune::hook
