/*
 * Turns the sensor's YAML configuration into the listener and token the hook uses. A first pass
 * counts the documents with a parser event handler, so that malformed or multi-document text is
 * refused before `YAML::Load` runs. Keys and string values are then read under YAML 1.2 core
 * schema rules: a plain scalar counts as a string only when it cannot be null, bool, int or float.
 * The `listen` address must name a loopback endpoint. `load_sensor_config` adds the owner of the
 * opened file, after reading and UTF-8 checks.
 */
#include "hook/sensor_config.h"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <sstream>

#include "hook/descriptor.h"

namespace kestrune::hook {
namespace {

// Unlike std::all_of, an empty view gives false. So "+" and "0x" are not all digits, and the
// core-schema tests need at least one digit.
bool all_of(std::string_view s, bool (*pred)(char)) {
  if (s.empty()) return false;
  for (char c : s)
    if (!pred(c)) return false;
  return true;
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_octal(char c) { return c >= '0' && c <= '7'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Strips one leading sign only, so "+-5" keeps "-5", and its digits test fails.
std::string_view without_sign(std::string_view s) {
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) s.remove_prefix(1);
  return s;
}

// [-+]? ( \. [0-9]+ | [0-9]+ ( \. [0-9]* )? ) ( [eE] [-+]? [0-9]+ )?
bool is_core_float(std::string_view s) {
  // Needs a digit before or after the dot and nothing left over. So ".5", "5." and "1e+3" pass,
  // while ".", "1e" and "1.5x" fail.
  s = without_sign(s);
  std::size_t i = 0, int_digits = 0, frac_digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++int_digits;
  bool dot = i < s.size() && s[i] == '.';
  if (dot) {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++frac_digits;
  }
  if (int_digits == 0 && frac_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

// The scalar's text when the node is a string under the core schema.
std::optional<std::string> string_value(const YAML::Node& node) {
  // yaml-cpp tags a quoted scalar "!" and a plain one "?". So `"123"` is a string, while plain
  // `123` or `true` is not.
  if (!node.IsScalar()) return std::nullopt;
  const std::string& tag = node.Tag();
  if (tag == "!" || tag == "tag:yaml.org,2002:str") return node.Scalar();
  if (tag == "?" && core_schema_type(node.Scalar()) == ScalarType::String) return node.Scalar();
  return std::nullopt;
}

// The value of `key` in a mapping; a key given twice is refused rather than guessed.
Result<std::optional<YAML::Node>> member(const YAML::Node& map, std::string_view key) {
  // Keys are matched through string_value, so quoted and plain spellings of `listen` count as the
  // same key, and giving both is refused as a duplicate.
  std::optional<YAML::Node> found;
  for (const auto& item : map) {
    auto name = string_value(item.first);
    if (!name || *name != key) continue;
    if (found) return fail("duplicate key " + std::string(key) + " in sensor config");
    found = item.second;
  }
  return found;
}

Result<std::uint16_t> parse_port(std::string_view s) {
  // Capping the text at five digits keeps stoul within range before the 65535 check. Leading zeros
  // are accepted ("080" gives 80), and port 0 passes here; parse_listener refuses it.
  if (s.empty() || s.size() > 5 || !all_of(s, is_digit)) return fail("invalid socket address syntax");
  unsigned long value = std::stoul(std::string(s));
  if (value > 65535) return fail("invalid socket address syntax");
  return static_cast<std::uint16_t>(value);
}

std::optional<std::array<std::uint8_t, 4>> parse_ipv4(std::string_view s) {
  std::array<std::uint8_t, 4> out{};
  for (int part = 0; part < 4; ++part) {
    auto dot = part < 3 ? s.find('.') : s.size();
    if (dot == std::string_view::npos) return std::nullopt;
    auto digits = s.substr(0, dot);
    if (digits.empty() || digits.size() > 3 || !all_of(digits, is_digit)) return std::nullopt;
    if (digits.size() > 1 && digits.front() == '0') return std::nullopt;
    int value = std::stoi(std::string(digits));
    if (value > 255) return std::nullopt;
    out[static_cast<std::size_t>(part)] = static_cast<std::uint8_t>(value);
    s.remove_prefix(part < 3 ? dot + 1 : dot);
  }
  return out;
}

// Counts the documents of a text through the parser's events. yaml-cpp 0.7 does not
// consume a token that cannot start a node at document level (a stray ',' for one): it
// reports an empty document at the same place again and again, so loading such a text
// never ends. A document that starts where the one before it started has read nothing,
// and the text is refused there.
class DocumentCounter : public YAML::EventHandler {
 public:
  std::size_t documents = 0;

  void OnDocumentStart(const YAML::Mark& mark) override {
    // ParserException derives from std::exception, so parse_sensor_config's catch turns this into
    // a failure with the parser's message.
    if (documents > 0 && mark.pos == last_start_) throw YAML::ParserException(mark, YAML::ErrorMsg::UNKNOWN_TOKEN);
    last_start_ = mark.pos;
    ++documents;
  }
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}

 private:
  // Compared only once a first document has been seen, so its starting value never causes a
  // refusal.
  int last_start_ = -1;
};

}  // namespace

// The order of the tests matters: "0o17" and "0x1F" are Int, "-.inf" is Float, and "-.nan", "0x"
// and "1_000" fall through to String. An empty text is Null.
ScalarType core_schema_type(std::string_view s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return ScalarType::Null;
  if (s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE")
    return ScalarType::Bool;
  if (all_of(without_sign(s), is_digit)) return ScalarType::Int;
  if (s.starts_with("0o") && all_of(s.substr(2), is_octal)) return ScalarType::Int;
  if (s.starts_with("0x") && all_of(s.substr(2), is_hex)) return ScalarType::Int;
  if (is_core_float(s)) return ScalarType::Float;
  auto unsigned_part = without_sign(s);
  if (unsigned_part == ".inf" || unsigned_part == ".Inf" || unsigned_part == ".INF") return ScalarType::Float;
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return ScalarType::Float;
  return ScalarType::String;
}

// `sensor_config` is checked first, so a missing or non-string value fails even when an override
// is given. Only a JSON boolean true counts as explicit; any other value lets a non-empty override
// win.
Result<std::string> choose_config_path(const Json& descriptor, const std::optional<std::string>& override_path) {
  auto configured = descriptor_string(descriptor, "sensor_config");
  if (!configured) return fail(configured.error());
  auto explicit_config = descriptor.find("explicit_config");
  bool is_explicit = explicit_config != descriptor.end() && explicit_config->is_boolean() &&
                     explicit_config->get<bool>();
  if (!is_explicit && override_path && !override_path->empty()) return *override_path;
  return *configured;
}

// "[::1]:8080" gives host "::1" and port "8080". A numeric zone after '%' must fit 32 bits and is
// then dropped. Only ::1 counts as IPv6 loopback, while any 127.x.y.z address is IPv4 loopback.
Result<platform::Endpoint> parse_listener(std::string_view text) {
  platform::Endpoint endpoint;
  if (text.starts_with("[")) {
    auto close = text.find(']');
    // substr gives "" when ']' is the last character, so a missing port is refused here rather
    // than read out of range.
    if (close == std::string_view::npos || text.substr(close + 1, 1) != ":")
      return fail("invalid socket address syntax");
    auto host = text.substr(1, close - 1);
    if (auto percent = host.find('%'); percent != std::string_view::npos) {
      auto zone = host.substr(percent + 1);
      if (zone.empty() || zone.size() > 10 || !all_of(zone, is_digit) || std::stoull(std::string(zone)) > 0xFFFFFFFFull)
        return fail("invalid socket address syntax");
      host = host.substr(0, percent);
    }
    auto address = platform::parse_ipv6(host);
    if (!address) return fail("invalid socket address syntax");
    auto port = parse_port(text.substr(close + 2));
    if (!port) return fail(port.error());
    endpoint.v6 = true;
    endpoint.address = *address;
    endpoint.port = *port;
    std::array<std::uint8_t, 16> loopback{};
    loopback[15] = 1;
    if (endpoint.address != loopback || endpoint.port == 0) return fail("loopback required");
    return endpoint;
  }
  // The last ':' splits off the port. A bracketless IPv6 text such as "::1:80" therefore leaves
  // "::1", which parse_ipv4 refuses.
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return fail("invalid socket address syntax");
  auto address = parse_ipv4(text.substr(0, colon));
  if (!address) return fail("invalid socket address syntax");
  auto port = parse_port(text.substr(colon + 1));
  if (!port) return fail(port.error());
  std::copy(address->begin(), address->end(), endpoint.address.begin());
  endpoint.port = *port;
  if ((*address)[0] != 127 || endpoint.port == 0) return fail("loopback required");
  return endpoint;
}

Result<SensorConfig> parse_sensor_config(const std::string& text) {
  // The whole text is read first, so that a YAML fault in any document comes before
  // the document count; only a text of one document is then loaded.
  YAML::Node root;
  try {
    std::istringstream in(text);
    YAML::Parser parser(in);
    DocumentCounter counter;
    // Walks every document to the end, so a syntax error anywhere throws before counting. An empty
    // text has zero documents and is refused like a text with two.
    while (parser.HandleNextDocument(counter)) {
    }
    if (counter.documents != 1) return fail("invalid sensor config");
    root = YAML::Load(text);
  } catch (const std::exception& e) {
    return fail(e.what());
  } catch (...) {
    return fail("invalid YAML");
  }
  if (!root.IsMap()) return fail("invalid sensor config");
  SensorConfig config;
  try {
    auto listen = member(root, "listen");
    if (!listen) return fail(listen.error());
    auto listen_text = *listen ? string_value(**listen) : std::nullopt;
    if (!listen_text) return fail("missing loopback listener");
    auto endpoint = parse_listener(*listen_text);
    if (!endpoint) return fail(endpoint.error());
    config.listener = *endpoint;

    auto telemetry = member(root, "telemetry");
    if (!telemetry) return fail(telemetry.error());
    // An absent or non-mapping `telemetry`, or a non-string `local_token`, leaves the token empty,
    // which means no token. A string token must be printable ASCII (0x20 to 0x7E).
    if (*telemetry && (*telemetry)->IsMap()) {
      auto token = member(**telemetry, "local_token");
      if (!token) return fail(token.error());
      auto token_text = *token ? string_value(**token) : std::nullopt;
      if (token_text) {
        for (unsigned char c : *token_text)
          if (c < 0x20 || c > 0x7E) return fail("invalid local token");
        config.token = *token_text;
      }
    }
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  return config;
}

Result<SensorConfig> load_sensor_config(const std::string& path) {
  auto file = platform::open_for_read(path);
  if (!file) return fail(file.error());
  // The owner is taken from the same open file as the text. Read errors are reported before owner
  // errors, because both calls are made before either result is checked.
  auto owner = platform::file_owner(*file);
  auto text = read_bounded_file(*file);
  if (!text) return fail(text.error());
  if (!owner) return fail(owner.error());
  if (!is_valid_utf8(*text)) return fail("invalid utf-8 sequence");
  auto config = parse_sensor_config(*text);
  if (!config) return fail(config.error());
  config->owner = *owner;
  return config;
}

}  // namespace kestrune::hook
