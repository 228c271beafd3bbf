#pragma once

// Test helper: one page request, as JSON text, through the reader and the builder, the
// way request-lab prints it: "OK " + the bridge line, or "ERR " + the refusal text.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "bridge/bridge_request.h"
#include "bridge/request.h"
#include "common/json_reader.h"

namespace kestrune::bridge::testing {

inline std::string outcome_of(const nlohmann::json& value) {
  auto request = read_request(value);
  if (!request) return "ERR " + request.error();
  auto built = build_sensor_request(*request);
  if (!built) return "ERR " + built.error();
  return "OK " + bridge_request_line(*built);
}

inline std::string outcome_of_text(std::string_view json_text) {
  // Read as the page's requests are read.
  auto value = read_json(json_text, {.keep_wide_integers = true});
  if (!value) return "bad test input: " + std::string(json_text);
  return outcome_of(*value);
}

}  // namespace kestrune::bridge::testing
