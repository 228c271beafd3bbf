// request-lab: feed page requests through the same reader and builder the desktop
// program runs, one JSON value per line on standard input. Per line it prints
//   OK <the bridge request line>
// or
//   ERR <the reader's or the builder's text>
// Kinds the desktop program answers itself give the builder's refusal text.

#include <cstdio>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "bridge/bridge_request.h"
#include "bridge/request.h"

namespace {

using nlohmann::json;

// Builds the document like the plain parser does, but stops at a nesting depth no
// request needs, so a hostile line cannot make it build millions of levels.
class DepthLimitedParser final : public nlohmann::json_sax<json> {
 public:
  static constexpr std::size_t kMaxDepth = 64;

  explicit DepthLimitedParser(json& result) : dom_(result, false) {}

  bool null() override { return dom_.null(); }
  bool boolean(bool value) override { return dom_.boolean(value); }
  bool number_integer(number_integer_t value) override { return dom_.number_integer(value); }
  bool number_unsigned(number_unsigned_t value) override { return dom_.number_unsigned(value); }
  bool number_float(number_float_t value, const string_t& text) override {
    return dom_.number_float(value, text);
  }
  bool string(string_t& value) override { return dom_.string(value); }
  bool binary(binary_t& value) override { return dom_.binary(value); }
  bool start_object(std::size_t size) override { return deeper() && dom_.start_object(size); }
  bool key(string_t& value) override { return dom_.key(value); }
  bool end_object() override {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t size) override { return deeper() && dom_.start_array(size); }
  bool end_array() override {
    --depth_;
    return dom_.end_array();
  }
  bool parse_error(std::size_t position, const std::string& token,
                   const nlohmann::detail::exception& error) override {
    return dom_.parse_error(position, token, error);
  }

 private:
  bool deeper() { return ++depth_ <= kMaxDepth; }

  nlohmann::detail::json_sax_dom_parser<json> dom_;
  std::size_t depth_ = 0;
};

// One JSON value, or a discarded value when the text is not one (a byte order mark is
// not skipped: it is not JSON).
json parse_line(const std::string& line) {
  json result;
  DepthLimitedParser parser(result);
  if (!json::sax_parse(line, &parser, nlohmann::detail::input_format_t::json, true)) {
    return json(json::value_t::discarded);
  }
  if (line.rfind("\xEF\xBB\xBF", 0) == 0) return json(json::value_t::discarded);
  return result;
}

}  // namespace

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const json value = parse_line(line);
    std::string out;
    if (value.is_discarded()) {
      out = "ERR the line is not one JSON value";
    } else if (auto request = kestrune::bridge::read_request(value); !request) {
      out = "ERR " + request.error();
    } else if (auto built = kestrune::bridge::build_sensor_request(*request); !built) {
      out = "ERR " + built.error();
    } else {
      out = "OK " + kestrune::bridge::bridge_request_line(*built);
    }
    out += '\n';
    std::fwrite(out.data(), 1, out.size(), stdout);
  }
  return 0;
}
