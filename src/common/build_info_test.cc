/*
 * Checks the stored build text's member order, its leading form and the lack of a final line feed,
 * and that its parsed form agrees with app_version.
 */
#include <gtest/gtest.h>

#include "common/build_info.h"
#include "common/build_info_json.h"

namespace kestrune {
namespace {

TEST(BuildInfo, StoredTextHasRecordOrderAndBlanks) {
  const auto text = build_info_text();
  // rfind at position 0 equals 0 only when the text starts with the given prefix.
  EXPECT_EQ(text.rfind("{\"version\": \"", 0), 0u);
  EXPECT_LT(text.find("\"version\""), text.find("\"source_commit\""));
  EXPECT_LT(text.find("\"source_timestamp\""), text.find("\"built_at\""));
  EXPECT_LT(text.find("\"built_at\""), text.find("\"desktop_edition\""));
  EXPECT_NE(text.back(), '\n');
}

TEST(BuildInfo, ParsesWithVersionEqualToAppVersion) {
  const auto value = build_info_json();
  ASSERT_TRUE(value.is_object());
  EXPECT_EQ(value.at("version").get<std::string>(), app_version());
  const auto commit = value.at("source_commit").get<std::string>();
  EXPECT_EQ(commit.size(), 40u);
  // The part of the version after '+' must begin the 40-character commit; with no '+', npos + 1
  // wraps to 0 and the whole version is used.
  const auto suffix = std::string(app_version().substr(app_version().find('+') + 1));
  EXPECT_EQ(commit.rfind(suffix, 0), 0u);
  EXPECT_TRUE(value.at("source_timestamp").is_number_unsigned());
  EXPECT_FALSE(value.contains("publication_timestamp"));
}

}  // namespace
}  // namespace kestrune
