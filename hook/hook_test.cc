// Pure parts of kestrune-hook: codecs, argument splitting, descriptor fields, listener
// addresses, YAML typing, the request path, the answer, receipt names, reply framing.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <new>

#include "hook/answer.h"
#include "hook/command_line.h"
#include "hook/descriptor.h"
#include "hook/direct.h"
#include "hook/hex.h"
#include "hook/hook_main.h"
#include "hook/http_post.h"
#include "hook/managed.h"
#include "hook/platform.h"
#include "hook/receipt.h"
#include "hook/sensor_config.h"

// The largest single allocation made while `watching_allocations` is on: a buffer that
// keeps growing shows in it, since a string grows by moving to a larger block.
std::atomic<bool> watching_allocations{false};
std::atomic<std::size_t> largest_allocation{0};

// Replaces the global allocator for the whole test binary. The size is recorded only while
// `watching_allocations` is on, so setup done outside that window never counts. Every block comes
// from malloc, and a failed malloc throws std::bad_alloc like the default operator new.
void* operator new(std::size_t size) {
  if (watching_allocations.load(std::memory_order_relaxed)) {
    // The compare_exchange_weak loop only ever raises the mark. On a failed swap it reloads
    // `seen`, so it stops once the stored value is at least `size`. Example: seen 100 and size 300
    // stores 300, but if another allocation stored 500 meanwhile, seen becomes 500 and the loop
    // ends.
    std::size_t seen = largest_allocation.load();
    while (size > seen && !largest_allocation.compare_exchange_weak(seen, size)) {
    }
  }
  // malloc(0) may return null, so a zero-byte request asks for one byte and is not mistaken for
  // running out of memory.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// The replacement new above takes its blocks from malloc, so free is the matching release;
// GCC cannot see that pairing through a replaced operator new and would warn here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
// The sized form ignores the size, since free needs only the pointer.
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace kestrune::hook {
namespace {

// Reads JSON with the reader under test. A failure is recorded together with its text, and a
// default Json is returned so the rest of the test still runs.
Json parse(std::string_view text) {
  auto value = read_json(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value.value_or(Json());
}

// Turns any result into "<ok>" or its error text, so one EXPECT_EQ covers both accepted and
// refused cases. The auto parameter makes it a template that works for every Result type having a
// bool conversion and error().
std::string error_of(const auto& result) { return result ? std::string("<ok>") : result.error(); }

// Hex arguments are pairs of digits in either case. An odd length, any non-digit and a sign are
// refused, and an empty text decodes to no bytes.
TEST(HookHex, DecodesPairsAndRefusesBadText) {
  struct Case {
    std::string text;
    std::optional<std::string> bytes;  // nullopt: failure
  } cases[] = {
      {"", std::string()},
      {"00ab", std::string("\x00\xab", 2)},
      {"00AB", std::string("\x00\xab", 2)},
      {"2f746d70", std::string("/tmp")},
      {"abc", std::nullopt},   // odd length
      {"0g", std::nullopt},    // not a digit
      {"+1", std::nullopt},    // a sign is not a digit
      {"zz00", std::nullopt},
  };
  // Checks that success matches the expectation, and compares bytes only when both sides hold a
  // value.
  for (const auto& c : cases) {
    auto got = hex_decode_argument(c.text);
    EXPECT_EQ(got.has_value(), c.bytes.has_value()) << c.text;
    if (got && c.bytes) {
      EXPECT_EQ(*got, *c.bytes) << c.text;
    }
  }
  EXPECT_EQ(error_of(hex_decode_argument("abc")), "invalid argument");
  // 65536 digits (32768 bytes) are accepted and 65538 are refused, so the length limit lies
  // between the two; 65537 is odd and would fail anyway.
  EXPECT_TRUE(hex_decode_argument(std::string(65536, 'a')).has_value());
  EXPECT_EQ(error_of(hex_decode_argument(std::string(65538, 'a'))), "invalid argument");

  // The encoder writes lowercase digits. A round trip over all 256 byte values shows that decoding
  // undoes encoding for every byte.
  EXPECT_EQ(hex_encode(std::string("\x00\xab", 2)), "00ab");
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  EXPECT_EQ(hex_decode_argument(hex_encode(all)).value(), all);
}

// The first argument follows name rules, where quotes only toggle and backslashes stay plain.
// Later arguments follow the backslash and quote rules shown in the cases. An empty line yields
// only the fallback name.
TEST(HookCommandLine, SplitsByTheWindowsRules) {
  using Args = std::vector<std::string>;
  struct Case {
    std::string line;
    Args args;
  } cases[] = {
      {"", {"C:\\own.exe"}},
      {"hook.exe", {"hook.exe"}},
      {"\"C:\\Program Files\\k\\hook.exe\" version", {"C:\\Program Files\\k\\hook.exe", "version"}},
      {"C:\\a\\\"b c\"\\hook.exe x", {"C:\\a\\b c\\hook.exe", "x"}},  // name: quotes toggle, backslashes plain
      {"h  \t a   b\t", {"h", "a", "b"}},
      {"h \"a b\" c", {"h", "a b", "c"}},
      {"h a\\\\b", {"h", "a\\\\b"}},             // backslashes without a quote are literal
      {"h a\\\\\"b c\"", {"h", "a\\b c"}},       // 2 backslashes + quote: one backslash, quote opens
      {"h a\\\\\\\"b", {"h", "a\\\"b"}},         // 3 backslashes + quote: one backslash, literal quote
      {"h \"a\"\"b\"", {"h", "a\"b"}},           // "" inside quotes
      {"h \"open", {"h", "open"}},
      {"h \"\"", {"h"}},                          // at the end only characters or an open quote count
      {"h \"", {"h", ""}},
      {"h \"\" x", {"h", "", "x"}},
      {"h --kestrune-hook 2f74", {"h", "--kestrune-hook", "2f74"}},
  };
  // The second parameter is what an empty line gives as the program name, as the first case shows.
  for (const auto& c : cases) EXPECT_EQ(split_command_line(c.line, "C:\\own.exe"), c.args) << c.line;

  // Quoting gives every argument back unchanged.
  Args args = {"prog", "plain", "with space", "tab\there", "quote\"inside", "trailing\\", "back\\\\\"mix",
               "\\\\server\\share\\", "x"};
  // The name is left unquoted because name parsing does not treat backslashes as escapes. Each
  // later argument is quoted, and the round trip checks that quote_argument's output reads back
  // exactly, including trailing backslashes and embedded quotes.
  std::string line = args.front();
  for (std::size_t i = 1; i < args.size(); ++i) line += " " + quote_argument(args[i]);
  EXPECT_EQ(split_command_line(line, "own"), args) << line;
}

// The deadline is started plus seconds times 10^9 in 128-bit nanoseconds. Only a positive JSON
// integer of at most 2^64-1 is accepted. Floats, even 1.0 or 1e3, strings, null, a missing key and
// a non-object are all refused.
TEST(HookDescriptor, SecondsGiveTheDeadline) {
  // 1.8×10^18 ns is a plausible wall-clock start.
  const u128 started = 1'800'000'000'000'000'000ull;
  struct Case {
    std::string descriptor;
    std::optional<u128> deadline;
  } cases[] = {
      {R"({"seconds":1})", started + 1'000'000'000},
      {R"({"seconds":0})", std::nullopt},
      {R"({"seconds":-1})", std::nullopt},
      {R"({"seconds":1.5})", std::nullopt},
      {R"({"seconds":1e3})", std::nullopt},
      {R"({"seconds":1.0})", std::nullopt},
      {R"({"seconds":"5"})", std::nullopt},
      {R"({"seconds":null})", std::nullopt},
      {R"({})", std::nullopt},
      {R"([{"seconds":1}])", std::nullopt},
      {R"({"seconds":18446744073709551616})", std::nullopt},  // past 2^64-1
      // 2^64-1 seconds overflow 64-bit nanoseconds: the sum needs 128 bits.
      {R"({"seconds":18446744073709551615})", started + static_cast<u128>(18446744073709551615ull) * 1'000'000'000},
  };
  // Each refused case must carry exactly the "invalid hook timeout" error.
  for (const auto& c : cases) {
    auto got = descriptor_deadline(parse(c.descriptor), started);
    ASSERT_EQ(got.has_value(), c.deadline.has_value()) << c.descriptor;
    if (got) {
      EXPECT_TRUE(*got == *c.deadline) << c.descriptor;
    } else {
      EXPECT_EQ(got.error(), "invalid hook timeout");
    }
  }
  // Worked sum: (2^64-1)·10^9 = 18446744073709551615000000000, plus 1800000000000000000 gives
  // 18446744075509551615000000000. decimal prints the full 128-bit value.
  EXPECT_EQ(decimal(started + static_cast<u128>(18446744073709551615ull) * 1'000'000'000),
            "18446744075509551615000000000");
  // Zero prints as a single digit, not an empty string.
  EXPECT_EQ(decimal(0), "0");
}

// The agent must be one of the listed lowercase names exactly. The event must be a non-empty run
// of ASCII letters, so case, underscores, spaces, accents and empty texts are refused with one
// error.
TEST(HookDescriptor, IdentityAndStrings) {
  struct Case {
    std::string agent, event;
    bool ok;
  } cases[] = {
      {"claude", "PreToolUse", true},  {"codex", "Stop", true},         {"copilot", "x", true},
      {"cursor", "a", true},           {"antigravity", "Z", true},      {"opencode", "Ev", true},
      {"workbuddy", "Ev", true},       {"Claude", "PreToolUse", false}, {"hermes", "Stop", false},
      {"claude", "Pre_Tool", false},   {"claude", "", false},           {"claude", "Pre Tool", false},
      {"claude", "Événement", false},  {"", "Stop", false},
  };
  for (const auto& c : cases) {
    auto got = check_identity(c.agent, c.event);
    EXPECT_EQ(got.has_value(), c.ok) << c.agent << "/" << c.event;
    if (!got) {
      EXPECT_EQ(got.error(), "invalid hook identity");
    }
  }
  // descriptor_string returns a field only when it is a JSON string. A number (event: 7) and a
  // missing key both give "invalid hook descriptor".
  auto d = parse(R"({"agent":"claude","event":7})");
  EXPECT_EQ(descriptor_string(d, "agent").value(), "claude");
  EXPECT_EQ(error_of(descriptor_string(d, "event")), "invalid hook descriptor");
  EXPECT_EQ(error_of(descriptor_string(d, "directory")), "invalid hook descriptor");
}

// The 16 bytes are forced into version-4 form: the high nibble of byte 6 becomes 4 and the top two
// bits of byte 8 become 10. So all-ones gives 'b' at hex digit 16 and all-zeros gives '8'. The
// result is printed as 32 lowercase digits without hyphens.
TEST(HookDescriptor, ExecutionIdIsAVersion4Guid) {
  std::array<std::uint8_t, 16> ones;
  ones.fill(0xFF);
  EXPECT_EQ(execution_id_from(ones), "ffffffffffff4fffbfffffffffffffff");
  std::array<std::uint8_t, 16> zeros{};
  EXPECT_EQ(execution_id_from(zeros), "00000000000040008000000000000000");
  // Two fresh ids must differ and have the same 32-digit lowercase hex form.
  auto a = new_execution_id().value();
  auto b = new_execution_id().value();
  EXPECT_NE(a, b);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
}

// The whole text must be exactly one JSON value, with only JSON whitespace around it. A byte order
// mark, a NUL byte, invalid UTF-8, trailing commas, out-of-range numbers and nesting beyond 128
// levels are refused.
TEST(HookJsonText, ReadingRules) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"{}", true},
      {" \t\r\n{\"a\":1} \t\r\n", true},
      {"{} x", false},
      {"{}{}", false},
      {"", false},
      {"\xEF\xBB\xBF{}", false},  // a byte order mark is not JSON
      {std::string("{}\0{}", 5), false},  // nor is a NUL byte, which would end the text
      {std::string("{\"a\":\"\0\"}", 9), false},
      {"{\"a\":\"\xC3\"}", false},  // broken UTF-8
      {"{\"a\":1,}", false},
      {"[1e400]", false},
      {std::string(128, '[') + std::string(128, ']'), true},
      {std::string(129, '[') + std::string(129, ']'), false},
  };
  // Builds objects nested `depth` deep. For example, depth 2 gives {"a":{"a":1}}.
  auto objects = [](int depth) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += "{\"a\":";
    return text + "1" + std::string(static_cast<std::size_t>(depth), '}');
  };
  // Only the first 40 characters go into the message, because some texts run to hundreds of
  // brackets.
  for (const auto& c : cases) EXPECT_EQ(read_json(c.text).has_value(), c.ok) << c.text.substr(0, 40);
  // Objects share the 128-level limit with arrays, and the 129th level gives "recursion limit
  // exceeded".
  EXPECT_TRUE(read_json(objects(128)).has_value());
  EXPECT_EQ(error_of(read_json(objects(129))), "recursion limit exceeded");
  // Four million unclosed brackets are refused.
  EXPECT_FALSE(read_json(std::string(4'000'000, '[')).has_value());

  // With duplicate keys the last value wins (b is 3). Iteration starts at "a" even though "b" came
  // first in the text, so keys come out sorted rather than in the order they were written.
  auto dup = parse(R"({"b":1,"a":2,"b":3})");
  EXPECT_EQ(dup["b"], 3);
  EXPECT_EQ(dup.begin().key(), "a");
  // 2^64-1 stays an unsigned integer, INT64_MIN a signed integer and 0.5 a float, so no value is
  // widened into a double.
  auto numbers = parse(R"([18446744073709551615,-9223372036854775808,0.5])");
  EXPECT_TRUE(numbers[0].is_number_unsigned());
  EXPECT_TRUE(numbers[1].is_number_integer());
  EXPECT_TRUE(numbers[2].is_number_float());
}

TEST(HookAnswer, ReplyToOutput) {
  struct Case {
    std::string reply;
    std::string answer_or_error;
    bool ok;
  } cases[] = {
      {R"({"output":{"b":1,"a":"é"}})", R"({"a":"\u00e9","b":1})", true},
      {R"({"output":{"s":"😀\n"}})", R"({"s":"\ud83d\ude00\n"})", true},
      {R"({"output":{"z":{"y":[{"b":true,"a":null}]},"a":-1}})", R"({"a":-1,"z":{"y":[{"a":null,"b":true}]}})", true},
      {"{\"output\":{\"c\":\"\\u0001\\u0008\\t\\f\\r\\u001f\\u007f/\\\"\\\\\"}}",
       "{\"c\":\"\\u0001\\b\\t\\f\\r\\u001f\x7f/\\\"\\\\\"}", true},
      {R"({"output":{"n":[18446744073709551615,-5,0.1,1e21,2.5e-7,100.0]}})",
       R"({"n":[18446744073709551615,-5,0.1,1e21,2.5e-7,100]})", true},
      // The shortest text that reads back: no "+", no leading zeros in the exponent, and
      // the exponent form only where it is shorter.
      {R"({"output":{"n":[1e300,1.5e-7,-1e-300,1000.0,123456.0,0.001,1.7976931348623157e308,5e-324,1e-5]}})",
       R"({"n":[1e300,1.5e-7,-1e-300,1e3,123456,1e-3,1.7976931348623157e308,5e-324,1e-5]})", true},
      {R"({"output":{"k":1,"k":2}})", R"({"k":2})", true},
      {R"({"output":{}})", "", true},
      {R"({"failed":false,"output":{"a":1}})", R"({"a":1})", true},
      {R"({"claude_code":{"a":1}})", R"({"a":1})", true},
      {R"({"output":{"a":1},"claude_code":{"b":1}})", R"({"a":1})", true},
      {R"({"failed":true,"output":{"a":1}})", "unavailable hook response", false},
      {R"({"failed":null,"output":{"a":1}})", "unavailable hook response", false},
      {R"({"failed":"no","output":{"a":1}})", "unavailable hook response", false},
      {R"({"failed":0,"output":{"a":1}})", "unavailable hook response", false},
      {R"([])", "unavailable hook response", false},
      {R"({})", "missing output", false},
      {R"({"output":null,"claude_code":{"a":1}})", "invalid output", false},
      {R"({"output":[]})", "invalid output", false},
  };
  // One string holds either the answer or the error, so a single comparison checks both.
  for (const auto& c : cases) {
    auto got = reply_to_output(c.reply);
    EXPECT_EQ(got.has_value(), c.ok) << c.reply;
    EXPECT_EQ(got ? *got : got.error(), c.answer_or_error) << c.reply;
  }
  // Text that is not JSON fails; the error text is not checked here.
  EXPECT_FALSE(reply_to_output("not json").has_value());
}

// The status is 0 when the answer is written before the deadline, and 1 when the write fails or
// the outcome is an error. It is 124 once now reaches the deadline, and then nothing is written.
// Example: now 1000 with deadline 1000 gives 124.
TEST(HookAnswer, RunStatus) {
  const u128 deadline = 1000;
  struct Case {
    Result<std::string> outcome;
    u128 now;
    bool write_ok;
    int status;
    std::string written;
  } cases[] = {
      {std::string("{\"a\":1}"), 999, true, 0, "{\"a\":1}"},
      {std::string(""), 999, true, 0, ""},
      {std::string("{\"a\":1}"), 999, false, 1, "{\"a\":1}"},
      {fail("hook HTTP error"), 999, true, 1, ""},
      {std::string("{\"a\":1}"), 1000, true, 124, ""},  // exactly at the deadline
      {fail("managed hook failed"), 5000, true, 124, ""},
  };
  for (const auto& c : cases) {
    std::string written;
    // The writer collects what it is given and reports write_ok. So the case with write_ok false
    // shows that the answer is still passed to the writer before status 1 results.
    int status = run_status(c.outcome, c.now, deadline, [&](const std::string& a) {
      written += a;
      return c.write_ok;
    });
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(written, c.written);
  }
}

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
    EXPECT_EQ(error_of(got), c.error.empty() ? "<ok>" : c.error) << c.text;
    // The IPv6 flag is checked only for addresses that were accepted.
    if (got) {
      EXPECT_EQ(got->v6, c.v6) << c.text;
    }
  }
  auto v4 = parse_listener("127.20.30.40:9000").value();
  EXPECT_EQ(v4.port, 9000);
  EXPECT_EQ(v4.address[1], 20);
}

// Plain scalars are typed by the YAML 1.2 core schema. Null is empty, ~, null, Null or NULL, but
// not mixed case. YAML 1.1 forms such as yes, on, 0b101 and 1_000 stay strings. Both listener
// spellings type as strings, so they reach address parsing as text.
TEST(HookSensorConfig, CoreSchemaTyping) {
  using T = ScalarType;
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

// The config must be one mapping document without duplicate keys, and its "listen" must be a
// string. A token is taken only from a string telemetry.local_token (quoted or tagged !!str).
// Non-string tokens are dropped and leave an empty token, while control characters or non-ASCII
// refuse the whole config.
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
  for (const auto& c : cases) {
    auto got = parse_sensor_config(c.yaml);
    // An empty expected error means acceptance, and only then is the token compared.
    EXPECT_EQ(error_of(got), c.error.empty() ? "<ok>" : c.error) << c.yaml;
    if (got) {
      EXPECT_EQ(got->token, c.token) << c.yaml;
    }
  }
  // Unquoted brackets start a flow sequence: the YAML reader refuses the rest.
  EXPECT_FALSE(parse_sensor_config("listen: [::1]:9000\n").has_value());
  // An unclosed flow sequence is refused too.
  EXPECT_FALSE(parse_sensor_config("listen: [unclosed\n").has_value());
}

// A non-empty override path wins unless the descriptor's explicit_config is exactly boolean true.
// An empty override counts as none. sensor_config must be a string even when the override would
// win, otherwise the descriptor is refused.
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
    auto got = choose_config_path(parse(c.descriptor), c.override_path);
    EXPECT_EQ(got ? *got : got.error(), c.result) << c.descriptor;
  }
}

// The query carries started and the 128-bit deadline in decimal. Worked:
// 18446744073709551615000000000 + 1800000000123456789 = 18446744075509551615123456789. The home
// folder is percent-encoded, so ':' becomes %3A, '\' becomes %5C and the space becomes %20.
TEST(HookDirect, RequestPathAndQuery) {
  RunInputs run;
  run.descriptor = parse(R"({"agent":"claude","event":"PreToolUse"})");
  run.agent = "claude";
  run.event = "PreToolUse";
  run.started = static_cast<u128>(1'800'000'000'123'456'789ull);
  run.deadline = run.started + static_cast<u128>(18446744073709551615ull) * 1'000'000'000;
  run.execution_id = "0123456789abcdef0123456789abcdef";
  EXPECT_EQ(hook_request_path(run, 4242, std::string("C:\\Users\\dev one")).value(),
            "/v1/hooks/claude-code?event=PreToolUse&started=1800000000123456789"
            "&deadline=18446744075509551615123456789&execution=0123456789abcdef0123456789abcdef"
            "&timeout_owner=agent&client_pid=4242&path_home=C%3A%5CUsers%5Cdev%20one");
  // An empty home still adds an empty path_home, while no home at all leaves the parameter out.
  EXPECT_TRUE(hook_request_path(run, 1, std::string()).value().ends_with("&client_pid=1&path_home="));
  EXPECT_TRUE(hook_request_path(run, 1, std::nullopt).value().ends_with("&client_pid=1"));

  // With the event set to "pretooluse" in both places, no path_home is added even though a home is
  // given, so that parameter does not follow every event.
  run.descriptor["event"] = run.event = "pretooluse";
  EXPECT_TRUE(hook_request_path(run, 1, std::string("/home/dev")).value().ends_with("&client_pid=1"));

  // Each allowed agent maps to the URL segment after /v1/hooks/. Only claude and copilot are
  // renamed.
  std::pair<std::string, std::string> agents[] = {
      {"claude", "claude-code"}, {"copilot", "github-copilot"}, {"codex", "codex"},
      {"cursor", "cursor"},      {"antigravity", "antigravity"}, {"opencode", "opencode"},
      {"workbuddy", "workbuddy"},
  };
  for (const auto& [agent, segment] : agents) {
    run.agent = agent;
    EXPECT_TRUE(hook_request_path(run, 1, std::nullopt).value().starts_with("/v1/hooks/" + segment + "?event=")) << agent;
  }
  // An agent outside the map is refused with the identity error, the same one check_identity
  // gives.
  run.agent = "hermes";
  EXPECT_EQ(error_of(hook_request_path(run, 1, std::nullopt)), "invalid hook identity");

  // Only the unreserved characters stay as they are, and every other UTF-8 byte is escaped in
  // uppercase hex. utf8_lossy first turns the invalid byte 0xFF into U+FFFD, which then encodes as
  // %EF%BF%BD.
  EXPECT_EQ(percent_encode("aZ09-._~"), "aZ09-._~");
  EXPECT_EQ(percent_encode("/home/d é+%"), "%2Fhome%2Fd%20%C3%A9%2B%25");
  EXPECT_EQ(percent_encode(utf8_lossy("a\xFFz")), "a%EF%BF%BDz");
}

TEST(HookReceipt, NamesAndTheirLimits) {
  // The name is agent.event.seconds.status.id.agent. receipt_json escapes non-ASCII and quotes as
  // JSON text.
  EXPECT_EQ(receipt_name("claude", "PreToolUse", 1800000000, 0, "0123456789abcdef0123456789abcdef"),
            "claude.PreToolUse.1800000000.0.0123456789abcdef0123456789abcdef.agent");
  EXPECT_EQ(receipt_json("/r/ü\"", "a.b"), R"({"directory":"/r/\u00fc\"","name":"a.b"})");
  const std::string id(32, 'a');
  // Worked length: 11 + 1 + 134 + 1 + 10 + 1 + 3 + 1 + 32 + 1 + 5 = 200, which is accepted. A
  // 135-letter event makes 201, which is refused, so 200 is the limit.
  EXPECT_TRUE(is_valid_receipt_name(receipt_name("antigravity", std::string(134, 'E'), 1800000000, 124, id)));
  EXPECT_EQ(receipt_name("antigravity", std::string(134, 'E'), 1800000000, 124, id).size(), 200u);
  EXPECT_FALSE(is_valid_receipt_name(receipt_name("antigravity", std::string(135, 'E'), 1800000000, 124, id)));
  // Hyphens, underscores, slashes, spaces and non-ASCII are refused in a receipt name.
  for (std::string bad : {"a-b.agent", "a_b.agent", "a/b", "a b", "a\xC3\xA9"}) EXPECT_FALSE(is_valid_receipt_name(bad)) << bad;
}

// The descriptor's "args" must be a non-empty array of strings, and each way of missing that has
// its own error. Empty strings are allowed as arguments after the program.
TEST(HookManaged, CommandAndProgramSearch) {
  struct Case {
    std::string descriptor;
    std::string error;
  } cases[] = {
      {R"({})", "missing managed command"},
      {R"({"args":"tool --x"})", "missing managed command"},
      {R"({"args":[]})", "missing executable"},
      {R"({"args":[1]})", "invalid command"},
      {R"({"args":["tool",2]})", "invalid command"},
      {R"({"args":["tool","a b",""]})", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(managed_command(parse(c.descriptor))), c.error.empty() ? "<ok>" : c.error);

  std::vector<std::string> files = {"/own/ownprog", "/usr/bin/tool", "/opt/bin/tool", "/opt/bin/only", "/usr/bin/v1.2"};
  // The search is given the hook's own folder, a PATH whose relative, empty and "." entries are
  // skipped, and an existence check over the fake file list.
  ProgramSearch search{"/own", {}, std::string("rel:/usr/bin::.:/opt/bin"),
                       [&](const std::string& p) { return std::find(files.begin(), files.end(), p) != files.end(); }};
  std::pair<std::string, std::string> lookups[] = {
      {"tool", "/usr/bin/tool"},   // first absolute PATH folder wins
      {"only", "/opt/bin/only"},
      {"ownprog", "/own/ownprog"},  // the hook's own folder comes first
      {"v1.2", "/usr/bin/v1.2"},
      {"missing", "program not found"},  // the current directory (".", "", "rel") is never searched
      {"./tool", "./tool"},
      {"sub/tool", "sub/tool"},
      {"/abs/tool", "/abs/tool"},
  };
  // Names containing a slash come back unchanged without any lookup, even when no such file is
  // listed.
  for (const auto& [name, result] : lookups) {
    auto got = resolve_program(name, search);
    EXPECT_EQ(got ? *got : got.error(), result) << name;
  }
}

// Feeds a reply in pieces of `step` bytes.
Result<std::string> reply_from(const std::string& wire, std::size_t max_body = kMaxReplyBody, std::size_t step = 3) {
  // pos is shared by reference with the lambda. Each call copies at most `step` bytes, and returns
  // 0 once the wire text is used up, which the reader takes as the peer closing. The default step
  // of 3 splits status lines, headers and chunk sizes mid-way.
  std::size_t pos = 0;
  Receive receive = [&](char* buffer, std::size_t size) -> Result<std::size_t> {
    std::size_t n = std::min({size, step, wire.size() - pos});
    std::memcpy(buffer, wire.data() + pos, n);
    pos += n;
    return n;
  };
  return read_hook_reply(receive, max_body);
}

// Only a final 200 is accepted. 100 and 103 interim replies are skipped, but 101 is refused. Bytes
// beyond Content-Length are ignored, chunked framing takes precedence over Content-Length, chunk
// extensions and trailers are skipped, and a reply without a length is read to close. The version
// must be exactly 1.0 or 1.1, also after an interim reply.
TEST(HookHttpPost, ReplyFraming) {
  struct Case {
    std::string wire;
    std::string body_or_error;
    bool ok;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", "hello", true},
      {"HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\nhelloEXTRA", "hello", true},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2;x=y\r\nhe\r\n3\r\nllo\r\n0\r\nT: v\r\n\r\n", "hello", true},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 99\r\n\r\n5\r\nhello\r\n0\r\n\r\n", "hello", true},
      {"HTTP/1.0 200 OK\r\n\r\nhello", "hello", true},
      {"HTTP/1.1 200\r\nContent-Length: 0\r\n\r\n", "", true},
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early\r\nLink: x\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", "ok", true},
      {"HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok", "hook HTTP error", false},
      {"HTTP/1.1 204 No Content\r\n\r\n", "hook HTTP error", false},
      {"HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:1/\r\n\r\n", "hook HTTP error", false},
      {"HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic\r\n\r\n", "hook HTTP error", false},
      {"HTTP/1.1 101 Switching\r\n\r\n", "hook HTTP error", false},
      {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort", "connection closed before the reply was complete", false},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel", "connection closed before the reply was complete", false},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "invalid chunk", false},
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nabc", "invalid content length", false},
      {"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", "invalid content length", false},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n", "unsupported transfer coding", false},
      {"", "connection closed before the reply was complete", false},
      {"SSH-2.0-OpenSSH\r\n\r\n", "invalid HTTP reply", false},
      {"HTTP/1.x 200 OK\r\n\r\nhello", "invalid HTTP reply", false},
      {"HTTP/1.2 200 OK\r\n\r\nhello", "invalid HTTP reply", false},
      {"HTTP/1.10 200 OK\r\n\r\nhello", "invalid HTTP reply", false},
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.9 200 OK\r\n\r\nhello", "invalid HTTP reply", false},
      {"HTTP/1.1 200 OK\r\nX: " + std::string(70000, 'a') + "\r\n\r\n", "reply header too large", false},
  };
  for (const auto& c : cases) {
    auto got = reply_from(c.wire);
    EXPECT_EQ(got.has_value(), c.ok) << c.wire.substr(0, 60);
    EXPECT_EQ(got ? *got : got.error(), c.body_or_error) << c.wire.substr(0, 60);
  }

  // The body cap holds for every framing: exactly the cap is read, one byte more is refused.
  const std::string at_cap(16, 'x'), over_cap(17, 'x');
  // Splits the body into a 9-byte chunk and a second chunk sized in hex: 16 bytes give chunks 9
  // and 7, and 17 give 9 and 8. So the cap is crossed only inside the second chunk.
  auto chunked = [](const std::string& body) { return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n9\r\n" + body.substr(0, 9) + "\r\n" + 
                                                       [&] { char s[8]; std::snprintf(s, sizeof s, "%zx", body.size() - 9); return std::string(s); }() + "\r\n" + body.substr(9) + "\r\n0\r\n\r\n"; };
  // The pairs cover Content-Length, chunked and read-to-close framing, each at 16 bytes and at 17.
  std::pair<std::string, std::string> framings[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 16\r\n\r\n" + at_cap, "HTTP/1.1 200 OK\r\nContent-Length: 17\r\n\r\n" + over_cap},
      {chunked(at_cap), chunked(over_cap)},
      {"HTTP/1.1 200 OK\r\n\r\n" + at_cap, "HTTP/1.1 200 OK\r\n\r\n" + over_cap},
  };
  for (const auto& [fits, too_big] : framings) {
    EXPECT_EQ(reply_from(fits, 16).value_or("<failed>"), at_cap) << fits;
    EXPECT_EQ(error_of(reply_from(too_big, 16)), "oversized response") << too_big;
    // A step of 4096 delivers the whole reply in one read, so the cap must hold whether bytes
    // arrive in pieces or all at once.
    EXPECT_EQ(error_of(reply_from(too_big, 16, 4096)), "oversized response") << too_big;
  }
}

// A reply of `head`, `unit` repeated `count` times and `tail`, made as it is read, in
// pieces of `step` bytes.
Receive generated_reply(std::string head, std::string unit, std::size_t count, std::string tail, std::size_t step) {
  // The position lives behind a shared_ptr, so it survives copies of the returned Receive while
  // the captured texts are copied by value.
  auto at = std::make_shared<std::size_t>(0);
  return [=](char* buffer, std::size_t size) -> Result<std::size_t> {
    const std::size_t total = head.size() + unit.size() * count + tail.size();
    std::size_t n = 0;
    for (; n < std::min(size, step) && *at < total; ++n, ++*at) {
      std::size_t i = *at;
      // Offsets map onto head, then repeated unit, then tail. Example: with head "ab", unit "xy"
      // and count 2, offset 4 becomes 2 after the head and reads unit[2 % 2], 'x'. Once at reaches
      // total, 0 bytes are returned, which marks the end.
      if (i < head.size()) {
        buffer[n] = head[i];
      } else if ((i -= head.size()) < unit.size() * count) {
        buffer[n] = unit[i % unit.size()];
      } else {
        buffer[n] = tail[i - unit.size() * count];
      }
    }
    return n;
  };
}

// Each interim reply is 134 bytes, and each chunk line plus its data is 4007 bytes. The odd step
// of 8191 cuts lines at varying places. A reader that kept the bytes it had already consumed would
// grow far past 256 KiB.
TEST(HookHttpPost, LongRepliesKeepOnlyTheUnparsedPartInMemory) {
  // About 20 MB each, read in pieces that split lines anywhere.
  const std::string extension = ";" + std::string(4000, 'e');
  struct Case {
    std::string name;
    Receive receive;
    std::string body;
  } cases[] = {
      {"a flood of interim replies",
       generated_reply("", "HTTP/1.1 100 Continue\r\nX-Pad: " + std::string(100, 'p') + "\r\n\r\n", 150'000,
                       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 8191),
       "ok"},
      {"one-byte chunks with long extensions",
       generated_reply("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "1" + extension + "\r\nx\r\n", 5'000,
                       "0\r\n\r\n", 8191),
       std::string(5'000, 'x')},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Watching is switched on only around read_hook_reply, so building the cases and checking
    // results do not count. The body cap of 1 MiB is far above both bodies.
    largest_allocation = 0;
    watching_allocations = true;
    auto got = read_hook_reply(c.receive, 1 << 20);
    watching_allocations = false;
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, c.body);
    // The largest single block stands for the largest buffer held at once, so this bounds what the
    // reader keeps unparsed.
    EXPECT_LT(largest_allocation.load(), std::size_t{256 * 1024});
  }
}

TEST(HookHttpPost, RequestBytes) {
  platform::Endpoint v4 = parse_listener("127.0.0.2:9000").value();
  // The request is fixed bytes: the Host is the listener address, the token follows "Bearer "
  // unchanged with its space, and the body is sent as given. Its 11 bytes are counted exactly,
  // spaces included.
  EXPECT_EQ(build_hook_request(v4, "tok en", "/v1/hooks/codex?event=Stop", "{ \"a\" : 1 }"),
            "POST /v1/hooks/codex?event=Stop HTTP/1.1\r\nHost: 127.0.0.2:9000\r\nUser-Agent: Kestrune hook\r\n"
            "Content-Type: application/json\r\nAuthorization: Bearer tok en\r\nContent-Length: 11\r\n"
            "Connection: close\r\n\r\n{ \"a\" : 1 }");
  // The Host header drops the zone "%2", and an empty token leaves out the Authorization header
  // entirely.
  platform::Endpoint v6 = parse_listener("[::1%2]:80").value();
  std::string request = build_hook_request(v6, "", "/p", "{}");
  EXPECT_NE(request.find("\r\nHost: [::1]:80\r\n"), std::string::npos);
  EXPECT_EQ(request.find("Authorization"), std::string::npos);
}

TEST(HookPlatform, ListeningTableOfTheKernel) {
  const std::string tcp =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 123 1 0 100 0 0 10 0\n"
      "   1: 0100007F:1F90 0100007F:C350 01 00000000:00000000 00:00000000 00000000  1000        0 124 1 0 20 4 30 10 -1\n"
      "   2: 00000000:0050 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 125 1 0 100 0 0 10 0\n";
  auto v4 = platform::parse_listening_table(tcp, false);
  ASSERT_EQ(v4.size(), 2u);  // the established connection is not a listener
  EXPECT_EQ(v4[0].address, (std::array<std::uint8_t, 16>{127, 0, 0, 1}));
  EXPECT_EQ(v4[0].port, 8080);
  EXPECT_EQ(v4[0].uid, 1000u);
  EXPECT_EQ(v4[1].address, (std::array<std::uint8_t, 16>{}));
  EXPECT_EQ(v4[1].port, 80);
  EXPECT_EQ(v4[1].uid, 0u);

  // In the IPv6 table each 32-bit word is byte-swapped in the same way. A last word of 01000000
  // gives ::1, and FFFF0000 followed by 0100007F gives ::ffff:127.0.0.1. 2328 is port 9000.
  const std::string tcp6 =
      "  sl  local_address                         remote_address                        st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 00000000000000000000000001000000:2328 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000 65534        0 9 1 0 100 0 0 10 0\n"
      "   1: 0000000000000000FFFF00000100007F:2328 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000     7        0 9 1 0 100 0 0 10 0\n";
  auto v6 = platform::parse_listening_table(tcp6, true);
  ASSERT_EQ(v6.size(), 2u);
  std::array<std::uint8_t, 16> loopback{};
  loopback[15] = 1;
  EXPECT_EQ(v6[0].address, loopback);
  EXPECT_EQ(v6[0].port, 9000);
  EXPECT_EQ(v6[0].uid, 65534u);
  EXPECT_EQ(v6[1].address, (std::array<std::uint8_t, 16>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 127, 0, 0, 1}));
}

// Prints "kestrune " and the "version" string with a newline. A non-string version, a non-object
// or text that is not JSON gives an empty line.
TEST(HookMain, VersionLine) {
  EXPECT_EQ(version_line(R"({"version": "2026.11.12+6ec31af", "desktop_edition": "standard"})"),
            "kestrune 2026.11.12+6ec31af\n");
  EXPECT_EQ(version_line(R"({"version": 7})"), "");
  EXPECT_EQ(version_line("[]"), "");
  EXPECT_EQ(version_line("not json"), "");
}

}  // namespace
}  // namespace kestrune::hook
