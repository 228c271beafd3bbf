#include "common/json_reader.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>
#include <utility>

namespace kestrune {
namespace {

using json = nlohmann::json;

// Marks a binary value as the digits of a wide integer. The JSON text form has no
// binary values, so nothing read from text can be mistaken for one.
constexpr std::uint64_t kWideIntegerSubtype = 0x57;

// The library's document builder with a nesting limit, without exceptions, and with the
// option to keep wide integers as digits.
class BoundedBuilder final : public nlohmann::detail::json_sax_dom_parser<json> {
 public:
  BoundedBuilder(json& root, const JsonReadOptions& options) : json_sax_dom_parser(root, false), options_(options) {}

  bool start_object(std::size_t n) { return deeper() && json_sax_dom_parser::start_object(n); }
  bool end_object() {
    --depth_;
    return json_sax_dom_parser::end_object();
  }
  bool start_array(std::size_t n) { return deeper() && json_sax_dom_parser::start_array(n); }
  bool end_array() {
    --depth_;
    return json_sax_dom_parser::end_array();
  }
  bool number_float(double value, const std::string& text) {
    if (options_.keep_wide_integers && text.find_first_of(".eE") == std::string::npos) {
      json::binary_t digits(std::vector<std::uint8_t>(text.begin(), text.end()), kWideIntegerSubtype);
      return json_sax_dom_parser::binary(digits);
    }
    return json_sax_dom_parser::number_float(value, text);
  }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception&) {
    if (error_.empty()) error_ = "invalid JSON";
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  bool deeper() {
    if (++depth_ <= options_.max_depth) return true;
    error_ = "JSON nested too deeply";
    return false;
  }

  const JsonReadOptions& options_;
  std::size_t depth_ = 0;
  std::string error_;
};

}  // namespace

std::optional<std::string_view> json_bytes_fault(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return "JSON text holds a NUL byte";
  if (text.starts_with("\xEF\xBB\xBF")) return "JSON text starts with a byte-order mark";
  return std::nullopt;
}

Result<json> read_json(std::string_view text, const JsonReadOptions& options) {
  if (auto fault = json_bytes_fault(text)) return fail(std::string(*fault));
  json root;
  BoundedBuilder builder(root, options);
  bool ok = false;
  try {
    ok = json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json, true);
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok) return fail(builder.error().empty() ? std::string("invalid JSON") : builder.error());
  return root;
}

std::optional<std::string_view> wide_integer_digits(const json& value) {
  if (!value.is_binary()) return std::nullopt;
  const auto& bytes = value.get_binary();
  if (!bytes.has_subtype() || bytes.subtype() != kWideIntegerSubtype) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

namespace {

// Shortest decimal form that reads back as the same double, laid out as the page expects
// it: always with a decimal point or an exponent ("7.0", "0.5", "1e-7",
// "1.8446744073709552e19"); NaN and infinities, which only values built in code can
// hold, as "NaN", "inf" and "-inf".
std::string float_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view text(buffer, result.ptr);  // e.g. "-1.25e+02"
  std::string out;
  if (!text.empty() && text.front() == '-') {
    out.push_back('-');
    text.remove_prefix(1);
  }
  const auto e = text.find('e');
  std::string digits;
  for (const char c : text.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  const auto exponent_text = text.substr(e + 1);
  std::from_chars(exponent_text.data() + (exponent_text.front() == '+' ? 1 : 0),
                  exponent_text.data() + exponent_text.size(), exponent);
  // value = digits x 10^k, and 10^(kk-1) <= value < 10^kk.
  const int length = static_cast<int>(digits.size());
  const int kk = exponent + 1;
  const int k = kk - length;
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits.substr(0, 1);
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

// A text in double quotes with backslash escapes for quotes, backslashes and control
// characters.
std::string quote_text(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    switch (byte) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    unsigned code = 0;
    if (byte < 0x20 || byte == 0x7f) {
      code = byte;
    } else if (byte == 0xc2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      code = static_cast<unsigned char>(text[++i]);  // U+0080..U+009F
    } else {
      out.push_back(text[i]);
      continue;
    }
    char escape[16];
    std::snprintf(escape, sizeof escape, "\\u{%x}", code);
    out += escape;
  }
  out += '"';
  return out;
}

}  // namespace

std::string describe_json_value(const json& value) {
  switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case json::value_t::number_unsigned:
      return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case json::value_t::number_integer:
      return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case json::value_t::number_float:
      return "floating point `" + float_text(value.get<double>()) + "`";
    case json::value_t::string: return "string " + quote_text(value.get_ref<const std::string&>());
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default:
      // An integer too wide for 64 bits, read with its digits kept.
      if (auto digits = wide_integer_digits(value)) return "integer `" + std::string(*digits) + "`";
      return "byte array";
  }
}

}  // namespace kestrune
