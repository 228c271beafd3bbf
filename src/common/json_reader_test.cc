/*
 * Runs read_json over tables of cases: accepted texts, the NUL and byte-order-mark refusals,
 * syntax faults, and the depth limit both by default and as an option. It also checks that members
 * come out sorted with the last value of a repeated name kept. Wide integers must keep their
 * digits only when the option asks for it and only when written without a fraction or exponent.
 */
#include "common/json_reader.h"

#include <string>

#include <gtest/gtest.h>

namespace kestrune {
namespace {

using namespace std::string_literals;
using json = nlohmann::json;

// Gives depth levels of arrays; for example, nested(2) is "[[]]".
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonReader, AcceptsOneValueAndRefusesWhatTheLibraryWouldPassOver) {
  struct Case {
    std::string text;
    const char* error;  // nullptr: read
  };
  // The s literals keep the bytes after an embedded NUL. A byte-order mark counts as its own fault
  // only at offset 0; after a space it is plain invalid JSON. nested(kMaxJsonDepth) is the deepest
  // text accepted.
  const Case cases[] = {
      {"{}", nullptr},
      {" \t\r\n{\"a\":[1,\"\\u0000\"]} \t\r\n", nullptr},
      {nested(kMaxJsonDepth), nullptr},
      {"{\"ok\":true}\0{\"ok\":false}"s, "JSON text holds a NUL byte"},
      {"\0"s, "JSON text holds a NUL byte"},
      {"{\"a\":\"x\0y\"}"s, "JSON text holds a NUL byte"},
      {"\xEF\xBB\xBF{}", "JSON text starts with a byte-order mark"},
      {" \xEF\xBB\xBF{}", "invalid JSON"},
      {"", "invalid JSON"},
      {"{} x", "invalid JSON"},
      {"{}{}", "invalid JSON"},
      {"{\"a\":1,}", "invalid JSON"},
      {"\"\xC3\"", "invalid JSON"},
      {nested(kMaxJsonDepth + 1), "JSON nested too deeply"},
      // About 200 KB: small enough for every size cap, deep enough to exhaust the stack
      // of any recursive copy.
      {"{\"ok\":true,\"data\":" + nested(100'000) + "}", "JSON nested too deeply"},
      {std::string(4'000'000, '['), "JSON nested too deeply"},
  };
  for (const auto& c : cases) {
    const auto read = read_json(c.text);
    if (c.error == nullptr) {
      EXPECT_TRUE(read.has_value()) << c.text.substr(0, 40);
    } else {
      ASSERT_FALSE(read.has_value()) << c.text.substr(0, 40);
      EXPECT_EQ(read.error(), c.error) << c.text.substr(0, 40);
    }
  }
}

TEST(JsonReader, DepthIsAnOption) {
  // With max_depth 2, two levels of arrays read, while three levels fail whether they are arrays
  // or objects.
  EXPECT_TRUE(read_json("[[1]]", {.max_depth = 2}).has_value());
  EXPECT_FALSE(read_json("[[[1]]]", {.max_depth = 2}).has_value());
  EXPECT_FALSE(read_json("{\"a\":{\"b\":{}}}", {.max_depth = 2}).has_value());
}

TEST(JsonReader, ReadsMembersSortedWithTheLastOfARepeatedName) {
  const auto value = read_json(R"({"b":1,"a":2,"b":3})");
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(value->dump(), R"({"a":2,"b":3})");
}

TEST(JsonReader, WideIntegersKeepTheirDigitsOnlyWhenAsked) {
  struct Case {
    const char* text;
    const char* digits;  // nullptr: an ordinary number
  };
  // 18446744073709551615 and -9223372036854775808 still fit 64 bits and read as ordinary numbers,
  // while one past either end keeps its digits; a fraction or exponent always gives a
  // floating-point number.
  const Case cases[] = {
      {"18446744073709551615", nullptr},
      {"-9223372036854775808", nullptr},
      {"18446744073709551616", "18446744073709551616"},
      {"-9223372036854775809", "-9223372036854775809"},
      {"100000000000000000000000000000000000000000", "100000000000000000000000000000000000000000"},
      {"18446744073709551616.0", nullptr},
      {"1e20", nullptr},
      {"1E2", nullptr},
      {"0.5", nullptr},
  };
  for (const auto& c : cases) {
    const auto kept = read_json(std::string("[") + c.text + "]", {.keep_wide_integers = true});
    ASSERT_TRUE(kept.has_value()) << c.text;
    const auto digits = wide_integer_digits((*kept)[0]);
    if (c.digits == nullptr) {
      EXPECT_FALSE(digits.has_value()) << c.text;
      EXPECT_TRUE((*kept)[0].is_number()) << c.text;
    } else {
      EXPECT_EQ(digits.value_or("none"), c.digits);
    }
    // Without the option, every case reads as a plain number with no digits kept.
    const auto plain = read_json(c.text);
    ASSERT_TRUE(plain.has_value()) << c.text;
    EXPECT_TRUE(plain->is_number()) << c.text;
    EXPECT_FALSE(wide_integer_digits(*plain).has_value()) << c.text;
  }
}

}  // namespace
}  // namespace kestrune
