#pragma once

// The desktop program's reader of outside JSON, as each of its inputs is read.

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/json_reader.h"

namespace kestrune::fuzz {

// The page's invocation arguments: integers too wide for 64 bits kept as integers.
inline std::optional<nlohmann::json> page_json(std::string_view text) {
  auto value = read_json(text, {.keep_wide_integers = true});
  if (!value) return std::nullopt;
  return std::move(*value);
}

// Sensor answers, files, servers and other processes.
inline std::optional<nlohmann::json> outside_json(std::string_view text) {
  auto value = read_json(text);
  if (!value) return std::nullopt;
  return std::move(*value);
}

}  // namespace kestrune::fuzz
