#include "common/text.h"

#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace kestrune {
namespace {

TEST(Text, Utf8) {
  for (const char* good : {"", "plain", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x94\x91"}) {
    EXPECT_TRUE(is_utf8(good)) << good;
  }
  for (const char* bad : {"\xff", "\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80",
                          "\xe2\x82"}) {
    EXPECT_FALSE(is_utf8(bad));
  }
}

// Texts built in code need not be valid UTF-8: only real white-space characters go.
TEST(TrimWhiteSpace, BadBytesAreNotWhiteSpace) {
  struct TrimCase {
    std::string_view text, trimmed;
  };
  const std::vector<TrimCase> cases = {
      {"\xC0\xA0x\xE0\x80\xA0", "\xC0\xA0x\xE0\x80\xA0"},  // over-long blanks
      {"\xE3\x80x", "\xE3\x80x"},                    // cut character
      {"x\x80\x80\x80\x80", "x\x80\x80\x80\x80"},    // stray continuation bytes
      {" \xE3\x80\x80x\xE3\x80\x80 ", "x"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.text), c.trimmed);
}

}  // namespace
}  // namespace kestrune
