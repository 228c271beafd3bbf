#pragma once

// Decoding the page's command arguments, with the command layer's texts.
//
// A command reads each page argument from the invocation's argument object by its key
// (exact, case-sensitive). Any failure ends the call before the body runs with
//   invalid args `<key>` for command `<command>`: <reader's message>
// where the reader's message is
//   command <command> missing required key <key>               (required key absent)
//   command <command> expected a value for key <key> but the IPC call used a bytes payload
//   invalid type: <value description>, expected <what>         (wrong JSON type)
//
// Typical use in a command body:
//   auto height = decode_arg(inv, "height", read_f64);
//   if (!height) return inv.responder.reject(height.error());

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "common/json_reader.h"
#include "common/result.h"
#include "shell/app.h"

namespace kestrune::app {

using Json = nlohmann::json;

// Values are named in the texts as `describe_json_value` (common/json_reader.h) names them.
using kestrune::describe_json_value;

// "invalid type: <description>, expected <expected>"
std::string invalid_type(const Json& value, std::string_view expected);

// "invalid args `<key>` for command `<command>`: <message>"
std::string invalid_args(std::string_view key, std::string_view command, std::string_view message);

// The value under `key`: the reader's message when it is absent or the call carries
// bytes. `optional_arg` gives nullptr for an absent key or a null value.
Result<const Json*> required_arg(const shell::Invocation& invocation, std::string_view key);
Result<const Json*> optional_arg(const shell::Invocation& invocation, std::string_view key);

// Readers: the value or the reader's message.
Result<double> read_f64(const Json& value);       // any JSON number
Result<bool> read_bool(const Json& value);        // "a boolean"
Result<std::string> read_string(const Json& value);  // "a string"

// Reads a required argument with `reader`; failures are already wrapped in
// invalid_args(key, command, message).
template <typename Reader>
auto decode_arg(const shell::Invocation& invocation, std::string_view key, Reader reader)
    -> decltype(reader(std::declval<const Json&>())) {
  auto value = required_arg(invocation, key);
  if (!value) return fail(invalid_args(key, invocation.command, value.error()));
  auto read = reader(**value);
  if (!read) return fail(invalid_args(key, invocation.command, read.error()));
  return read;
}

// Reads an optional argument (absent or null: nothing).
template <typename Reader>
auto decode_optional_arg(const shell::Invocation& invocation, std::string_view key, Reader reader)
    -> Result<std::optional<typename decltype(reader(std::declval<const Json&>()))::value_type>> {
  auto value = optional_arg(invocation, key);
  if (!value) return fail(invalid_args(key, invocation.command, value.error()));
  if (*value == nullptr) return std::nullopt;
  auto read = reader(**value);
  if (!read) return fail(invalid_args(key, invocation.command, read.error()));
  return std::optional(std::move(*read));
}

}  // namespace kestrune::app
