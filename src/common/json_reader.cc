#include "common/json_reader.h"

#include <cstdint>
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

}  // namespace kestrune
