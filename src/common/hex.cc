/*
 * Turns bytes into lower-case hex, high nibble first, and checks that a text uses only those
 * digits; an empty text passes.
 */
#include "common/hex.h"

#include <algorithm>

namespace kestrune {

std::string lower_hex(std::span<const unsigned char> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const unsigned char b : bytes) {
    // For example, 0xab gives 'a' from b >> 4 = 10, then 'b' from b & 0x0F = 11.
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0F];
  }
  return out;
}

bool is_lower_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace kestrune
