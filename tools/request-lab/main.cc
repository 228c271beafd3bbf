// request-lab: feed page requests through the same reader and builder the desktop
// program runs, one JSON value per line on standard input. Per line it prints
//   OK <the bridge request line>
// or
//   ERR <the reader's or the builder's text>
// Kinds the desktop program answers itself give the builder's refusal text.

#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "bridge/bridge_request.h"
#include "bridge/request.h"
#include "common/json_reader.h"

namespace {

using nlohmann::json;

// One JSON value read as the desktop program reads the page's requests, or nothing when
// the line is not one.
std::optional<json> parse_line(const std::string& line) {
  auto value = kestrune::read_json(line, {.keep_wide_integers = true});
  if (!value) return std::nullopt;
  return std::move(*value);
}

}  // namespace

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto value = parse_line(line);
    std::string out;
    if (!value) {
      out = "ERR the line is not one JSON value";
    } else if (auto request = kestrune::bridge::read_request(*value); !request) {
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
