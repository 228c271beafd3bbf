/*
 * Checks hex output for edge bytes and an empty span, and that is_lower_hex accepts the empty text
 * and lower-case digits but refuses upper case, other letters, spaces and non-ASCII bytes.
 */
#include "common/hex.h"

#include <array>

#include <gtest/gtest.h>

namespace kestrune {
namespace {

TEST(Hex, LowerCaseDigitsPerByte) {
  const std::array<unsigned char, 5> bytes = {0x00, 0x0f, 0x10, 0xab, 0xff};
  EXPECT_EQ(lower_hex(bytes), "000f10abff");
  EXPECT_EQ(lower_hex({}), "");
  struct Case {
    std::string_view text;
    bool lower_hex;
  };
  const Case cases[] = {
      {"", true}, {"0123456789abcdef", true}, {"ABCDEF", false}, {"0g", false}, {"0 1", false}, {"\xC3\xA9", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_lower_hex(c.text), c.lower_hex) << c.text;
}

}  // namespace
}  // namespace kestrune
