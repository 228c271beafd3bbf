/*
 * Locale-independent ASCII helpers: only the letters A to Z and a to z are folded or counted as
 * letters, and any other byte, including non-ASCII ones, passes through unchanged.
 */
#pragma once

// ASCII helpers for the dashboard's address and request readers.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::app::ascii {

inline bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
inline bool ascii_hex(char c) {
  return ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
inline int hex_value(char c) {
  if (ascii_digit(c)) return c - '0';
  // Expects ascii_hex(c) to hold; setting bit 0x20 lowercases a letter, so 'F' (0x46) becomes 'f'
  // (0x66) and gives 15.
  return (c | 0x20) - 'a' + 10;
}
// Adding 32 maps each uppercase ASCII letter to its lowercase form, 'A' (65) to 'a' (97).
inline char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
inline std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}
inline bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// Empty fields are kept: "a,,b" gives "a", "" and "b", a trailing separator adds a final empty
// part, and an empty input gives one empty part. The parts are views into s, so s must outlive
// them.
inline std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = s.find(sep, start);
    parts.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos
                                                                  : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

}  // namespace kestrune::app::ascii
