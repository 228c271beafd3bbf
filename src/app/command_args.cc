/*
 * Looks up invocation arguments and reads typed values from them, returning the bare reader
 * messages that decode_arg and decode_optional_arg wrap with invalid_args.
 */
#include "app/command_args.h"

#include <cstdlib>

#include "common/json_reader.h"

namespace kestrune::app {

std::string invalid_type(const Json& value, std::string_view expected) {
  return "invalid type: " + describe_json_value(value) + ", expected " + std::string(expected);
}

std::string invalid_args(std::string_view key, std::string_view command, std::string_view message) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(message);
}

Result<const Json*> required_arg(const shell::Invocation& invocation, std::string_view key) {
  // The bytes-payload check comes before the lookup, so a bytes call fails even for a key that is
  // present.
  if (invocation.bytes_payload)
    return fail("command " + invocation.command + " expected a value for key " + std::string(key) +
                " but the IPC call used a bytes payload");
  auto it = invocation.args.find(key);
  if (it == invocation.args.end())
    return fail("command " + invocation.command + " missing required key " + std::string(key));
  // The pointer refers into invocation.args and stays valid only while the invocation and its
  // arguments are unchanged.
  return &*it;
}

Result<const Json*> optional_arg(const shell::Invocation& invocation, std::string_view key) {
  if (invocation.bytes_payload)
    return fail("command " + invocation.command + " expected a value for key " + std::string(key) +
                " but the IPC call used a bytes payload");
  auto it = invocation.args.find(key);
  // Only optional_arg treats null as absent; required_arg hands a null to the reader, which
  // rejects it (for example "invalid type: null, expected f64").
  if (it == invocation.args.end() || it->is_null()) return static_cast<const Json*>(nullptr);
  return &*it;
}

Result<double> read_f64(const Json& value) {
  // An integer too wide for 64 bits is still a number; as a double it is merely rounded.
  if (auto digits = wide_integer_digits(value)) return std::strtod(std::string(*digits).c_str(), nullptr);
  // is_number accepts signed, unsigned and floating JSON numbers alike; get<double> converts
  // integers.
  if (!value.is_number()) return fail(invalid_type(value, "f64"));
  return value.get<double>();
}

Result<bool> read_bool(const Json& value) {
  if (!value.is_boolean()) return fail(invalid_type(value, "a boolean"));
  return value.get<bool>();
}

Result<std::string> read_string(const Json& value) {
  if (!value.is_string()) return fail(invalid_type(value, "a string"));
  return value.get<std::string>();
}

}  // namespace kestrune::app
