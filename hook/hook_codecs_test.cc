// The texts kestrune-hook decodes: hexadecimal arguments, the Windows command line, JSON.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "hook/command_line.h"
#include "hook/hex.h"
#include "hook/hook_test_support.h"
#include "hook/json_text.h"

namespace kestrune::hook {
namespace {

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
  for (const auto& c : cases) {
    auto got = hex_decode_argument(c.text);
    EXPECT_EQ(got.has_value(), c.bytes.has_value()) << c.text;
    if (got && c.bytes) {
      EXPECT_EQ(*got, *c.bytes) << c.text;
    }
  }
  EXPECT_EQ(error_of(hex_decode_argument("abc")), "invalid argument");
  EXPECT_TRUE(hex_decode_argument(std::string(65536, 'a')).has_value());
  EXPECT_EQ(error_of(hex_decode_argument(std::string(65538, 'a'))), "invalid argument");

  EXPECT_EQ(hex_encode(std::string("\x00\xab", 2)), "00ab");
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  EXPECT_EQ(hex_decode_argument(hex_encode(all)).value(), all);
}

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
  for (const auto& c : cases) EXPECT_EQ(split_command_line(c.line, "C:\\own.exe"), c.args) << c.line;

  // Quoting gives every argument back unchanged.
  Args args = {"prog", "plain", "with space", "tab\there", "quote\"inside", "trailing\\", "back\\\\\"mix",
               "\\\\server\\share\\", "x"};
  std::string line = args.front();
  for (std::size_t i = 1; i < args.size(); ++i) line += " " + quote_argument(args[i]);
  EXPECT_EQ(split_command_line(line, "own"), args) << line;
}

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
  auto objects = [](int depth) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += "{\"a\":";
    return text + "1" + std::string(static_cast<std::size_t>(depth), '}');
  };
  for (const auto& c : cases) EXPECT_EQ(read_json(c.text).has_value(), c.ok) << c.text.substr(0, 40);
  EXPECT_TRUE(read_json(objects(128)).has_value());
  EXPECT_EQ(error_of(read_json(objects(129))), "recursion limit exceeded");
  EXPECT_FALSE(read_json(std::string(4'000'000, '[')).has_value());

  auto dup = parse(R"({"b":1,"a":2,"b":3})");
  EXPECT_EQ(dup["b"], 3);
  EXPECT_EQ(dup.begin().key(), "a");
  auto numbers = parse(R"([18446744073709551615,-9223372036854775808,0.5])");
  EXPECT_TRUE(numbers[0].is_number_unsigned());
  EXPECT_TRUE(numbers[1].is_number_integer());
  EXPECT_TRUE(numbers[2].is_number_float());
}

}  // namespace
}  // namespace kestrune::hook
