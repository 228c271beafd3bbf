#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace kestrune::hook {

using Json = nlohmann::json;

// Reads one JSON value that makes up the whole text (white space around it allowed; a
// NUL byte or a byte order mark refused),
// nested at most 128 levels. A repeated member name keeps its last value; members are
// held sorted by name.
Result<Json> read_json(std::string_view text);

// Compact JSON with members sorted at every depth, every character from 0x80 up written
// as \u escapes of its UTF-16 units: pure ASCII.
std::string write_ascii_json(const Json& value);
// A JSON string literal (quotes included) in the same form.
std::string ascii_json_string(std::string_view utf8);

// True for well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view bytes);
// Well-formed UTF-8, each ill-formed sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace kestrune::hook
