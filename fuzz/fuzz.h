#pragma once

// What every fuzz target shares: the input as text, and a check whose failure is a
// finding like any crash.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace kestrune::fuzz {

inline std::string_view text_of(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

[[noreturn]] inline void broken(const char* what) {
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

}  // namespace kestrune::fuzz

#define FUZZ_CHECK(condition) \
  do {                        \
    if (!(condition)) ::kestrune::fuzz::broken(#condition); \
  } while (false)
