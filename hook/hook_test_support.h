#pragma once

// What the unit tests of kestrune-hook share.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "hook/json_text.h"

namespace kestrune::hook {

inline Json parse(std::string_view text) {
  auto value = read_json(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value.value_or(Json());
}

inline std::string error_of(const auto& result) { return result ? std::string("<ok>") : result.error(); }

}  // namespace kestrune::hook
