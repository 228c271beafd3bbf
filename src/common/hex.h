#pragma once

// Lower-case hexadecimal texts.

#include <span>
#include <string>
#include <string_view>

namespace kestrune {

// Two lower-case hex digits per byte.
std::string lower_hex(std::span<const unsigned char> bytes);

// True when every character is a digit or a lower-case letter from a to f.
bool is_lower_hex(std::string_view text);

}  // namespace kestrune
