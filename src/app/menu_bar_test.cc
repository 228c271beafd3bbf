/*
 * Tests the tray rules in menu_bar.h. A table of labels checks status validation at each limit,
 * fixed time points check the staleness boundary, and exact strings check the title and the
 * settings reply.
 */
#include "app/menu_bar.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrune::app {
namespace {

std::string repeat(std::string_view piece, std::size_t times) {
  std::string s;
  for (std::size_t i = 0; i < times; ++i) s += piece;
  return s;
}

TEST(MenuBarTest, StatusTextRules) {
  struct Case {
    const char* name;
    std::string label;
    bool valid;
  };
  // Each limit is bracketed: 160 and 161 bytes, code points 31 and 32, 127, 159 and 160. The
  // decoder must also refuse an overlong NUL, an encoded surrogate and a cut-off sequence.
  const Case cases[] = {
      {"plain", "Protected", true},
      {"one byte", "x", true},
      {"160 bytes", repeat("a", 160), true},
      {"161 bytes", repeat("a", 161), false},
      {"empty", "", false},
      {"160 bytes of two-byte letters", repeat("\u00e9", 80), true},
      {"162 bytes of two-byte letters (81 characters)", repeat("\u00e9", 81), false},
      {"ellipsis and emoji", "Checking sensor\u2026 \U0001F6E1", true},
      {"line feed", "a\nb", false},
      {"tab", "a\tb", false},
      {"NUL", std::string("a\0b", 3), false},
      {"unit separator 31", "a\x1F", false},
      {"space 32", " ", true},
      {"delete 127", "a\x7F", false},
      {"next line 133", "a\u0085b", false},
      {"code point 159", "a\u009F", false},
      {"no-break space 160", "a\u00A0", true},
      {"line separator 2028 is not a control", "a\u2028", true},
      {"invalid UTF-8", "a\xFF", false},
      {"truncated sequence", "a\xE2\x80", false},
      {"overlong NUL", "a\xC0\x80", false},
      {"encoded surrogate", "a\xED\xA0\x80", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(valid_tray_status(c.label), c.valid) << c.name;
  }
}

TEST(MenuBarTest, StatusTurnsStaleAtFortyFiveWholeSeconds) {
  using std::chrono::milliseconds;
  // Starting an hour past the clock's epoch leaves room for t0 minus 1 ms, which checks a clock
  // reading before the set time.
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  EXPECT_FALSE(status_stale(t0, t0));
  // 44 999 ms truncates to 44 s and stays fresh, while 45 000 ms is the first stale reading.
  EXPECT_FALSE(status_stale(t0, t0 + milliseconds(44'999)));
  EXPECT_TRUE(status_stale(t0, t0 + milliseconds(45'000)));
  EXPECT_TRUE(status_stale(t0, t0 + std::chrono::hours(3)));
  EXPECT_FALSE(status_stale(t0, t0 - milliseconds(1)));
}

TEST(MenuBarTest, TitleAndSettingsReply) {
  EXPECT_EQ(tray_title(kCheckingSensorText), "Kestrune: Checking sensor\u2026");
  // "Checking sensor" is 15 ASCII bytes, and the ellipsis adds 3 bytes of UTF-8, giving 18.
  EXPECT_EQ(kCheckingSensorText.size(), 18u);
  // nlohmann::json keeps object keys sorted by default, so dump() lists available, enabled, label
  // and supported in that order, whatever order the reply builds them in.
  EXPECT_EQ(menu_bar_settings_reply(false, true).dump(),
            R"({"available":true,"enabled":false,"label":"Show in system tray","supported":true})");
  EXPECT_EQ(menu_bar_settings_reply(true, false).dump(),
            R"({"available":false,"enabled":true,"label":"Show in system tray","supported":true})");
}

}  // namespace
}  // namespace kestrune::app
