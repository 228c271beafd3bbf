#pragma once

// The one reader of JSON that comes from outside the program: sensor answers, files,
// servers, other processes and the page. It refuses what the JSON library would let
// through quietly: a NUL byte (the library stops reading there and ignores the rest), a
// leading byte-order mark (the library skips it) and nesting deep enough that copying or
// comparing the value would exhaust the stack.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace kestrune {

// Far deeper than any document this program reads; shallow enough that every recursive
// walk of the value (copy, compare, dump) stays well inside a thread's stack.
inline constexpr std::size_t kMaxJsonDepth = 128;

struct JsonReadOptions {
  std::size_t max_depth = kMaxJsonDepth;
  // Keep an integer too wide for 64 bits as its digits (see `wide_integer_digits`)
  // instead of turning it into a floating-point number.
  bool keep_wide_integers = false;
};

// One JSON value making up the whole text, white space (space, tab, line feed, carriage
// return) around it allowed. Members are held sorted by name; a repeated name keeps its
// last value. The error text describes the fault for logs and tools; callers answer with
// their own texts.
Result<nlohmann::json> read_json(std::string_view text, const JsonReadOptions& options = {});

// Why the bytes cannot be a JSON text before any parsing: a NUL byte or a leading
// byte-order mark. For readers that drive the JSON library's SAX interface themselves.
std::optional<std::string_view> json_bytes_fault(std::string_view text);

// The digits (with a leading minus sign when negative) of an integer that was read with
// `keep_wide_integers` and does not fit 64 bits; nothing for every other value.
std::optional<std::string_view> wide_integer_digits(const nlohmann::json& value);

// How a value is named in the refusal texts "invalid type: {}, expected {}" and
// "invalid value: {}, expected {}": null; boolean `true`; integer `7` (wide integers
// with their digits); floating point `7.0`; string "text" (escaped); sequence; map.
std::string describe_json_value(const nlohmann::json& value);

}  // namespace kestrune
