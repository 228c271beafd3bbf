/*
 * Tests the preferences file at three levels. A table of byte strings goes through
 * parse_preferences. The compact written form is checked and read back. Real temporary folders
 * then check atomic writes, failed writes, followed links, and non-regular or oversized files that
 * must read as off without blocking.
 */
#include "app/preferences.h"

#include <gtest/gtest.h>

#include "common/testing.h"

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace kestrune::app {
namespace {

struct BytesCase {
  const char* name;
  std::string bytes;
  std::optional<bool> expected;  // nullopt: malformed, which the caller reads as off
};

TEST(PreferencesTest, ReadsOnlyWellFormedRecords) {
  // Accepted cases show surrounding white space, ignored members, an escaped name that decodes to
  // the member, and a same-named member one level down that does not count. Refused cases include
  // a form feed (not JSON white space), a NUL (25 record bytes plus one), a byte-order mark and a
  // bare boolean.
  const BytesCase cases[] = {
      {"written true", R"({"show_in_menu_bar":true})", true},
      {"written false", R"({"show_in_menu_bar":false})", false},
      {"spaces and line ends around", " \t\r\n{ \"show_in_menu_bar\" : true }\r\n\t ", true},
      {"other members ignored", R"({"a":[1,{"b":null}],"show_in_menu_bar":true,"c":"x"})", true},
      {"duplicate other member", R"({"a":1,"a":2,"show_in_menu_bar":true})", true},
      {"escaped member name", R"({"show_in\u005fmenu_bar":true})", true},
      {"nested member of that name is not the record's",
       R"({"x":{"show_in_menu_bar":false},"show_in_menu_bar":true})", true},
      {"array form true", "[true]", true},
      {"array form false", " [ false ] ", false},
      {"empty file", "", std::nullopt},
      {"only white space", " \n", std::nullopt},
      {"member missing", R"({"other":true})", std::nullopt},
      {"empty object", "{}", std::nullopt},
      {"empty array", "[]", std::nullopt},
      {"string value", R"({"show_in_menu_bar":"true"})", std::nullopt},
      {"number value", R"({"show_in_menu_bar":1})", std::nullopt},
      {"null value", R"({"show_in_menu_bar":null})", std::nullopt},
      {"object value", R"({"show_in_menu_bar":{}})", std::nullopt},
      {"array value", R"({"show_in_menu_bar":[]})", std::nullopt},
      {"duplicated member", R"({"show_in_menu_bar":true,"show_in_menu_bar":true})", std::nullopt},
      {"duplicated member, first bad", R"({"show_in_menu_bar":1,"show_in_menu_bar":true})",
       std::nullopt},
      {"trailing text", R"({"show_in_menu_bar":true}x)", std::nullopt},
      {"second document", R"({"show_in_menu_bar":true}{})", std::nullopt},
      {"trailing form feed", "{\"show_in_menu_bar\":true}\f", std::nullopt},
      {"trailing NUL", std::string("{\"show_in_menu_bar\":true}\0", 26), std::nullopt},
      {"byte-order mark", "\xEF\xBB\xBF{\"show_in_menu_bar\":true}", std::nullopt},
      {"bare boolean", "true", std::nullopt},
      {"array with two values", "[true,false]", std::nullopt},
      {"array with a string", R"(["true"])", std::nullopt},
      {"truncated", R"({"show_in_menu_bar":tru)", std::nullopt},
      {"trailing comma", R"({"show_in_menu_bar":true,})", std::nullopt},
      {"invalid UTF-8 in an ignored member", "{\"a\":\"\xFF\",\"show_in_menu_bar\":true}",
       std::nullopt},
      {"case of the member name counts", R"({"Show_In_Menu_Bar":true})", std::nullopt},
  };
  for (const BytesCase& c : cases) {
    const std::optional<Preferences> got = parse_preferences(c.bytes);
    // ASSERT ends the test on the first presence mismatch, so *c.expected is read only when both
    // sides hold a value.
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(got->show_in_menu_bar, *c.expected) << c.name;
    }
  }
}

TEST(PreferencesTest, WritesCompactBytesThatReadBack) {
  EXPECT_EQ(preferences_bytes({true}), R"({"show_in_menu_bar":true})");
  // "false" is one letter longer than "true", so the written record is 25 or 26 bytes.
  EXPECT_EQ(preferences_bytes({true}).size(), 25u);
  EXPECT_EQ(preferences_bytes({false}).size(), 26u);
  // Each written form must parse back to the flag that produced it.
  for (bool on : {true, false}) {
    EXPECT_EQ(parse_preferences(preferences_bytes({on}))->show_in_menu_bar, on);
  }
}

TEST(PreferencesTest, WritesAtomicallyAndKeepsTheOldFileOnFailure) {
  // mkdtemp replaces the X characters in place, so pattern afterwards names the folder it created.
  char pattern[] = "/tmp/kestrune-prefs-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::filesystem::path root = pattern;
  const std::filesystem::path path = root / "a" / "b" / kPreferencesFileName;

  // Neither a nor b exists yet.
  ASSERT_TRUE(write_preferences(path, {true}));  // creates the missing folders
  EXPECT_TRUE(read_preferences(path).show_in_menu_bar);
  ASSERT_TRUE(write_preferences(path, {false}));
  // 26 bytes shows the second write replaced the whole file with the false form.
  EXPECT_EQ(std::filesystem::file_size(path), 26u);
  EXPECT_FALSE(read_preferences(path).show_in_menu_bar);
  // A file that does not exist reads as off.
  EXPECT_FALSE(read_preferences(root / "missing.json").show_in_menu_bar);

  // A folder that is a file: nothing can be written, nothing is left behind.
  const std::filesystem::path blocked = root / "blocked";
  // blocked is a regular file, so its use as the parent folder makes the folder creation fail.
  std::ofstream(blocked) << "x";
  EXPECT_FALSE(write_preferences(blocked / kPreferencesFileName, {true}));
  // The target is a folder: the rename fails and no temporary file stays.
  const std::filesystem::path occupied = root / "occupied";
  // The target name is already taken by a folder, so the final step of the atomic write cannot
  // place the file.
  std::filesystem::create_directories(occupied / kPreferencesFileName);
  EXPECT_FALSE(write_preferences(occupied / kPreferencesFileName, {true}));
  std::size_t entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(occupied)) {
    (void)entry;
    ++entries;
  }
  // The only entry is the folder named after the file; a leftover temporary file would make the
  // count 2.
  EXPECT_EQ(entries, 1u);
  std::filesystem::remove_all(root);
}

TEST(PreferencesTest, FilesThatAreNotPlainOrTooLargeReadAsOffAtOnce) {
  kestrune::testing::TempDir dir("kestrune-prefs");
  // A link to a well-formed record is still followed.
  std::ofstream(dir / "record") << R"({"show_in_menu_bar":true})";
  // read_preferences follows a link in the last component, so the record behind it is read.
  std::filesystem::create_symlink(dir / "record", dir / "linked");
  EXPECT_TRUE(read_preferences(dir / "linked").show_in_menu_bar);
  // Each hostile file must come back as off within 20 seconds; an empty result from returns_within
  // means the read blocked.
  for (const auto& item : kestrune::testing::make_hostile_files(dir / "hostile", kPreferencesReadCap + 1)) {
    auto read = kestrune::testing::returns_within(std::chrono::seconds(20), [path = item.path] {
      return read_preferences(path);
    });
    ASSERT_TRUE(read.has_value()) << item.name << ": the read blocked";
    EXPECT_FALSE(read->show_in_menu_bar) << item.name;
  }
  // A record padded with white space to just over the cap is over the cap.
  const std::string record = R"({"show_in_menu_bar":true})";
  // 25 record bytes plus 65 512 spaces give 65 537 bytes, one over the cap, so a well-formed
  // record still reads as off.
  std::ofstream(dir / "padded") << record << std::string(kPreferencesReadCap + 1 - record.size(), ' ');
  EXPECT_FALSE(read_preferences(dir / "padded").show_in_menu_bar);
}

}  // namespace
}  // namespace kestrune::app
