// The sensor configuration: listener addresses, the typing of YAML scalars, the listener
// and token the file holds, and which file a run reads.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

#include "hook/hook_test_support.h"
#include "hook/sensor_config.h"

namespace kestrune::hook {
namespace {

TEST(HookSensorConfig, ListenerAddresses) {
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
    bool v6 = false;
  } cases[] = {
      {"127.0.0.1:9000", ""},
      {"127.20.30.40:9000", ""},
      {"127.255.255.255:65535", ""},
      {"[::1]:9000", "", true},
      {"[0:0:0:0:0:0:0:1]:9000", "", true},
      {"[::1%3]:9000", "", true},
      {"0.0.0.0:9000", "loopback required"},
      {"10.0.0.1:9000", "loopback required"},
      {"[::ffff:127.0.0.1]:9000", "loopback required"},
      {"[::]:9000", "loopback required"},
      {"127.0.0.1:0", "loopback required"},
      {"[::1]:0", "loopback required"},
      {"localhost:9000", "invalid socket address syntax"},
      {"127.0.0.1", "invalid socket address syntax"},
      {"127.0.0.1:65536", "invalid socket address syntax"},
      {"127.0.0.1:-1", "invalid socket address syntax"},
      {"127.0.0.01:9000", "invalid socket address syntax"},
      {"127.0.0:9000", "invalid socket address syntax"},
      {"::1:9000", "invalid socket address syntax"},
      {"[::1]9000", "invalid socket address syntax"},
      {"[::1%eth0]:9000", "invalid socket address syntax"},
      {"127.0.0.1:9000 ", "invalid socket address syntax"},
  };
  for (const auto& c : cases) {
    auto got = parse_listener(c.text);
    // A successful result compares as "<ok>", so one column holds both outcomes; v6 is checked
    // only when parsing succeeded.
    EXPECT_EQ(error_of(got), c.error.empty() ? "<ok>" : c.error) << c.text;
    if (got) {
      EXPECT_EQ(got->v6, c.v6) << c.text;
    }
  }
  auto v4 = parse_listener("127.20.30.40:9000").value();
  EXPECT_EQ(v4.port, 9000);
  EXPECT_EQ(v4.address[1], 20);
}

TEST(HookSensorConfig, CoreSchemaTyping) {
  using T = ScalarType;
  // Only the lowercase, capitalised or uppercase spellings count: NULL is null but nULL is a
  // string. yes and on stay strings. The 0o and 0x prefixes make integers, while 0b and
  // digit-separating underscores do not. A float needs a digit beside its dot or a complete
  // exponent, so "." and "1e" are strings. Listener addresses type as strings.
  std::pair<std::string, T> cases[] = {
      {"", T::Null},           {"~", T::Null},          {"null", T::Null},       {"NULL", T::Null},
      {"nULL", T::String},     {"true", T::Bool},       {"False", T::Bool},      {"yes", T::String},
      {"on", T::String},       {"12345", T::Int},       {"-7", T::Int},          {"+7", T::Int},
      {"0o17", T::Int},        {"0x1F", T::Int},        {"0b101", T::String},    {"1_000", T::String},
      {"1.5", T::Float},       {".5", T::Float},        {"5.", T::Float},        {"1e3", T::Float},
      {"-.inf", T::Float},     {".NaN", T::Float},      {"1e", T::String},       {".", T::String},
      {"127.0.0.1:9000", T::String},                    {"[::1]:9000", T::String},
  };
  for (const auto& [text, type] : cases) EXPECT_EQ(core_schema_type(text), type) << text;
}

// The token is taken from telemetry.local_token only when that value is a string: unquoted 12345
// and true type as int and bool and leave the token empty, while '12345' or !!str 12345 give
// "12345". Any other shape of telemetry is ignored rather than refused, but a string token holding
// a tab, a line feed or a non-ASCII byte refuses the whole file.
TEST(HookSensorConfig, ReadsListenerAndToken) {
  struct Case {
    std::string yaml;
    std::string error;  // empty: accepted
    std::string token = "";
  } cases[] = {
      {"listen: 127.0.0.1:9000\n", ""},
      {"listen: \"127.0.0.1:9000\"\ntelemetry:\n  local_token: abc def\n", "", "abc def"},
      {"listen: 127.0.0.1:9000\ntelemetry:\n  local_token: 12345\n", ""},
      {"listen: 127.0.0.1:9000\ntelemetry:\n  local_token: '12345'\n", "", "12345"},
      {"listen: 127.0.0.1:9000\ntelemetry:\n  local_token: !!str 12345\n", "", "12345"},
      {"listen: 127.0.0.1:9000\ntelemetry:\n  local_token: true\n", ""},
      {"listen: 127.0.0.1:9000\ntelemetry:\n  local_token: null\n", ""},
      {"listen: 127.0.0.1:9000\ntelemetry:\n  local_token: ''\n", ""},
      {"listen: 127.0.0.1:9000\ntelemetry:\n  local_token: {a: b}\n", ""},
      {"listen: 127.0.0.1:9000\ntelemetry: token\n", ""},
      {"listen: 127.0.0.1:9000\ntelemetry:\n  local_token: \"a\\tb\"\n", "invalid local token"},
      {"listen: 127.0.0.1:9000\ntelemetry:\n  local_token: \"a\\nb\"\n", "invalid local token"},
      {"listen: 127.0.0.1:9000\ntelemetry:\n  local_token: \"caf\xC3\xA9\"\n", "invalid local token"},
      {"listen: '[::1]:9000'\nother: [1, 2]\n", ""},
      {"listen: [::1, 2]\n", "missing loopback listener"},  // a flow sequence, not a string
      {"listen: 9000\n", "missing loopback listener"},
      {"listen:\n", "missing loopback listener"},
      {"port: 9000\n", "missing loopback listener"},
      {"listen: 0.0.0.0:9000\n", "loopback required"},
      {"listen: localhost:9000\n", "invalid socket address syntax"},
      {"", "invalid sensor config"},
      {"# only a comment\n", "invalid sensor config"},
      {"- listen: 127.0.0.1:9000\n", "invalid sensor config"},
      {"listen: 127.0.0.1:9000\n---\nlisten: 127.0.0.1:9001\n", "invalid sensor config"},
      {"listen: 127.0.0.1:9000\nlisten: 10.0.0.1:9000\n", "duplicate key listen in sensor config"},
      // A token that cannot start a document is refused, not read as endless empty documents.
      {",iten: ']:9000'\nother:#[1, 2]\n", "yaml-cpp: error at line 1, column 1: unknown token"},
      {"listen: 127.0.0.1:9000\n...\n,\n", "yaml-cpp: error at line 3, column 1: unknown token"},
      {"- 1\n---\n,\n", "yaml-cpp: error at line 3, column 1: unknown token"},
      {"listen: 127.0.0.1:9000\n---\n[unclosed\n", "yaml-cpp: error at line 4, column 1: end of sequence flow not found"},
  };
  // listen must be a string scalar: a flow sequence, an integer, null or absence all report a
  // missing listener, while a string with a bad address carries parse_listener's error. No
  // document, several documents or a top-level sequence make an invalid config, and reader errors
  // pass through with their line and column.
  for (const auto& c : cases) {
    auto got = parse_sensor_config(c.yaml);
    EXPECT_EQ(error_of(got), c.error.empty() ? "<ok>" : c.error) << c.yaml;
    if (got) {
      EXPECT_EQ(got->token, c.token) << c.yaml;
    }
  }
  // Unquoted brackets start a flow sequence: the YAML reader refuses the rest.
  EXPECT_FALSE(parse_sensor_config("listen: [::1]:9000\n").has_value());
  EXPECT_FALSE(parse_sensor_config("listen: [unclosed\n").has_value());
}

TEST(HookSensorConfig, ChoosesThePath) {
  struct Case {
    std::string descriptor;
    std::optional<std::string> override_path;
    std::string result;
  } cases[] = {
      {R"({"sensor_config":"/d.yaml"})", std::nullopt, "/d.yaml"},
      {R"({"sensor_config":"/d.yaml"})", "/env.yaml", "/env.yaml"},
      {R"({"sensor_config":"/d.yaml"})", "", "/d.yaml"},
      {R"({"sensor_config":"/d.yaml","explicit_config":true})", "/env.yaml", "/d.yaml"},
      {R"({"sensor_config":"/d.yaml","explicit_config":false})", "/env.yaml", "/env.yaml"},
      {R"({"sensor_config":"/d.yaml","explicit_config":"true"})", "/env.yaml", "/env.yaml"},
      {R"({"sensor_config":"/d.yaml","explicit_config":1})", "/env.yaml", "/env.yaml"},
      {R"({"explicit_config":true})", "/env.yaml", "invalid hook descriptor"},
      {R"({})", "/env.yaml", "invalid hook descriptor"},
      {R"({"sensor_config":5})", "/env.yaml", "invalid hook descriptor"},
  };
  for (const auto& c : cases) {
    // The override wins when it is set and non-empty, unless explicit_config is the JSON boolean
    // true; the string "true" and 1 do not count. sensor_config must still be a string in the
    // descriptor even when the override is chosen.
    auto got = choose_config_path(parse(c.descriptor), c.override_path);
    EXPECT_EQ(got ? *got : got.error(), c.result) << c.descriptor;
  }
}

}  // namespace
}  // namespace kestrune::hook
