/*
 * Checks fifty UUIDs against the version 4 text form and for being all distinct, then checks that
 * random_text gives the asked length from the alphabet alone and refuses an empty alphabet.
 */
#include "os/random.h"

#include <regex>
#include <set>

#include <gtest/gtest.h>

namespace kestrune::os {
namespace {

TEST(Random, UuidFormAndTextAlphabet) {
  const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto uuid = random_uuid_v4();
    ASSERT_TRUE(uuid.has_value());
    EXPECT_TRUE(std::regex_match(*uuid, form)) << *uuid;
    seen.insert(*uuid);
  }
  EXPECT_EQ(seen.size(), 50u);

  auto text = random_text(600, "abc");
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->size(), 600u);
  EXPECT_EQ(text->find_first_not_of("abc"), std::string::npos);
  // Only 'a' and 'c' are looked for; in 600 draws a missing one is very unlikely.
  EXPECT_NE(text->find('a'), std::string::npos);
  EXPECT_NE(text->find('c'), std::string::npos);
  EXPECT_FALSE(random_text(4, "").has_value());
}

}  // namespace
}  // namespace kestrune::os
