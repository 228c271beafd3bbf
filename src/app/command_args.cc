#include "app/command_args.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "common/json_reader.h"

namespace kestrune::app {

namespace {

std::string shortest_float(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), v);
  std::string text(buf, end);
  if (auto e = text.find("e+"); e != std::string::npos) text.erase(e + 1, 1);
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[16];
          std::snprintf(buf, sizeof(buf), "\\u{%x}", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out + "\"";
}

}  // namespace

std::string describe_json_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer: return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case Json::value_t::number_unsigned: return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case Json::value_t::number_float: return "floating point `" + shortest_float(value.get<double>()) + "`";
    case Json::value_t::string: return "string " + quoted(value.get_ref<const std::string&>());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default:
      if (auto digits = wide_integer_digits(value)) return "integer `" + std::string(*digits) + "`";
      return "bytes";
  }
}

std::string invalid_type(const Json& value, std::string_view expected) {
  return "invalid type: " + describe_json_value(value) + ", expected " + std::string(expected);
}

std::string invalid_args(std::string_view key, std::string_view command, std::string_view message) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(message);
}

Result<const Json*> required_arg(const shell::Invocation& invocation, std::string_view key) {
  if (invocation.bytes_payload)
    return fail("command " + invocation.command + " expected a value for key " + std::string(key) +
                " but the IPC call used a bytes payload");
  auto it = invocation.args.find(key);
  if (it == invocation.args.end())
    return fail("command " + invocation.command + " missing required key " + std::string(key));
  return &*it;
}

Result<const Json*> optional_arg(const shell::Invocation& invocation, std::string_view key) {
  if (invocation.bytes_payload)
    return fail("command " + invocation.command + " expected a value for key " + std::string(key) +
                " but the IPC call used a bytes payload");
  auto it = invocation.args.find(key);
  if (it == invocation.args.end() || it->is_null()) return static_cast<const Json*>(nullptr);
  return &*it;
}

Result<double> read_f64(const Json& value) {
  // An integer too wide for 64 bits is still a number; as a double it is merely rounded.
  if (auto digits = wide_integer_digits(value)) return std::strtod(std::string(*digits).c_str(), nullptr);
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
