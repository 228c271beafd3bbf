#include "hook/json_text.h"

#include <charconv>
#include <cstdint>

namespace kestrune::hook {
namespace {

constexpr int kMaxDepth = 128;

// The standard DOM builder with a nesting limit and without exceptions.
struct BoundedDomBuilder : nlohmann::detail::json_sax_dom_parser<Json> {
  using Base = nlohmann::detail::json_sax_dom_parser<Json>;
  // false turns off the base parser's exceptions, so errors reach parse_error and end the parse
  // instead of being thrown.
  explicit BoundedDomBuilder(Json& root) : Base(root, false) {}

  int depth = 0;
  std::string error;

  // depth counts open containers, so the 129th nested object or array stops the parse.
  bool start_object(std::size_t n) {
    if (++depth > kMaxDepth) return too_deep();
    return Base::start_object(n);
  }
  bool end_object() {
    --depth;
    return Base::end_object();
  }
  bool start_array(std::size_t n) {
    if (++depth > kMaxDepth) return too_deep();
    return Base::start_array(n);
  }
  bool end_array() {
    --depth;
    return Base::end_array();
  }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& ex) {
    // Only the first error is kept.
    if (error.empty()) error = ex.what();
    return false;
  }
  bool too_deep() {
    error = "recursion limit exceeded";
    return false;
  }
};

// Length of the UTF-8 sequence at `p`, or 0 when it is ill-formed; `code` receives the
// code point.
std::size_t utf8_sequence(std::string_view s, std::size_t p, std::uint32_t& code) {
  // Precondition: p < s.size().
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(p);
  if (c < 0x80) {
    code = c;
    return 1;
  }
  std::size_t len;
  std::uint32_t min;
  // Lead bytes C0, C1 and F5 to FF are rejected at once, and lone continuation bytes fall through
  // to the same branch. Example: E2 82 AC gives length 3 and code 0x20AC.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2, min = 0x80, code = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3, min = 0x800, code = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4, min = 0x10000, code = c & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is ill-formed.
  if (p + len > s.size()) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    if ((b(p + i) & 0xC0) != 0x80) return 0;
    code = code << 6 | (b(p + i) & 0x3F);
  }
  // Rejects overlong forms (E0 80 80 decodes to 0, below 0x800), values above U+10FFFF and the
  // surrogate range.
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return len;
}

void append_u_escape(std::string& out, std::uint32_t unit) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kDigits[(unit >> shift) & 0xF]);
}

void append_string(std::string& out, std::string_view s) {
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      std::uint32_t code = 0xFFFD;
      std::size_t len = utf8_sequence(s, i, code);
      if (len == 0) {
        code = 0xFFFD;
        len = 1;
      }
      // Example: U+1F600 minus 0x10000 is 0xF600, giving 0xD83D (0xD800 + 0x3D) and 0xDE00 (0xDC00
      // + 0x200).
      if (code >= 0x10000) {
        code -= 0x10000;
        append_u_escape(out, 0xD800 + (code >> 10));
        append_u_escape(out, 0xDC00 + (code & 0x3FF));
      } else {
        append_u_escape(out, code);
      }
      i += len;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
      default:
        if (c < 0x20) {
          append_u_escape(out, c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
}

template <class Number>
void append_number(std::string& out, Number value) {
  char buffer[64];
  // 64 bytes always hold a 64-bit integer, so ec is not checked.
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, end);
}

// The shortest text that reads back as the same double. `to_chars` finds the fewest
// digits, but writes the exponent with a sign and two digits at least ("1e+300",
// "1.5e-07"); without them the exponent form is often the shorter one ("1e3").
void append_number(std::string& out, double value) {
  char plain[64];
  // Without a precision, to_chars gives the fewest digits that read back exactly. Example: 1000.0
  // gives "1000" against "1e+03" trimmed to "1e3", so the exponent form wins; 0.5 gives "0.5"
  // against "5e-1", so the fixed form stays.
  auto [plain_end, plain_ec] = std::to_chars(plain, plain + sizeof plain, value, std::chars_format::fixed);
  char scientific[64];
  auto [sci_end, sci_ec] = std::to_chars(scientific, scientific + sizeof scientific, value,
                                         std::chars_format::scientific);
  std::string exponent_form;
  if (sci_ec == std::errc()) {
    std::string_view text(scientific, sci_end);
    const auto e = text.find('e');
    exponent_form.assign(text.substr(0, e + 1));
    std::string_view digits = text.substr(e + 1);
    if (digits.front() == '-') {
      exponent_form.push_back('-');
      digits.remove_prefix(1);
    } else if (digits.front() == '+') {
      digits.remove_prefix(1);
    }
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    exponent_form.append(digits);
  }
  // The fixed form also fails when it does not fit in 64 bytes (1e300 has 301 digits); on a tie
  // the fixed form is used.
  if (plain_ec != std::errc() || (!exponent_form.empty() && exponent_form.size() < static_cast<std::size_t>(plain_end - plain))) {
    out.append(exponent_form);
  } else {
    out.append(plain, plain_end);
  }
}

void append_value(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::object: {
      out.push_back('{');
      bool first = true;
      // Members are written in the Json object's iteration order.
      for (const auto& [name, member] : value.items()) {
        if (!first) out.push_back(',');
        first = false;
        append_string(out, name);
        out.push_back(':');
        append_value(out, member);
      }
      out.push_back('}');
      break;
    }
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : value) {
        if (!first) out.push_back(',');
        first = false;
        append_value(out, item);
      }
      out.push_back(']');
      break;
    }
    case Json::value_t::string: append_string(out, value.get_ref<const std::string&>()); break;
    case Json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; break;
    case Json::value_t::number_unsigned: append_number(out, value.get<std::uint64_t>()); break;
    case Json::value_t::number_integer: append_number(out, value.get<std::int64_t>()); break;
    case Json::value_t::number_float: append_number(out, value.get<double>()); break;
    // Every other type, null included, is written as null.
    default: out += "null"; break;
  }
}

}  // namespace

Result<Json> read_json(std::string_view text) {
  // A byte order mark is not JSON.
  if (text.starts_with("\xEF\xBB\xBF")) return fail("expected value at line 1 column 1");
  // Nor is a NUL byte, and the library would take it for the end of the text.
  if (text.find('\0') != std::string_view::npos) return fail("control character found in JSON text");
  Json root;
  BoundedDomBuilder builder(root);
  bool ok = false;
  try {
    // strict is true, so any content after the first value fails the parse.
    ok = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json, true);
  } catch (const std::exception& e) {
    return fail(e.what());
  } catch (...) {
    return fail("invalid JSON");
  }
  if (!ok || builder.is_errored()) return fail(builder.error.empty() ? "invalid JSON" : builder.error);
  return root;
}

std::string write_ascii_json(const Json& value) {
  std::string out;
  append_value(out, value);
  return out;
}

std::string ascii_json_string(std::string_view utf8) {
  std::string out;
  append_string(out, utf8);
  return out;
}

// Empty input counts as valid.
bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    std::uint32_t code;
    std::size_t len = utf8_sequence(bytes, i, code);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size();) {
    std::uint32_t code;
    std::size_t len = utf8_sequence(bytes, i, code);
    if (len == 0) {
      // Each ill-formed byte becomes one three-byte replacement sequence, and scanning resumes at
      // the next byte.
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(bytes.substr(i, len));
      i += len;
    }
  }
  return out;
}

}  // namespace kestrune::hook
