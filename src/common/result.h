#pragma once

#include <expected>
#include <string>
#include <utility>

namespace kestrune {

// A failure is a value: the string is the user-facing text.
template <typename T>
using Result = std::expected<T, std::string>;

// Success without a value.
using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string text) {
  return std::unexpected<std::string>(std::move(text));
}

}  // namespace kestrune
