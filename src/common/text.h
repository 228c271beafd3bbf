#pragma once

// UTF-8 and Unicode white space over byte strings.

#include <string_view>

namespace kestrune {

// True when `bytes` is well-formed UTF-8: shortest forms only, no surrogates, nothing
// beyond U+10FFFF.
bool is_utf8(std::string_view bytes);

// The text without leading and trailing Unicode White_Space characters. Bytes that are
// not well-formed UTF-8 are never white space and stop the trimming.
std::string_view trim_white_space(std::string_view text);

}  // namespace kestrune
