/*
 * Checks the ordering key that parse_release_version builds and the strict comparison
 * is_later_release draws from it. Some tests check version texts by their order, some by spellings
 * that must share one key, some by exact keys, and some by texts that must be refused. The last
 * two check build versions, whose key comes only from the JSON build record passed with the text.
 * Keys are compared through describe's text so that a failure prints both keys readably.
 */
#include "update/version.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrune::update {
namespace {

using nlohmann::json;

// A null JSON value, passed where a text needs no build record; for a build text it is an unusable
// record.
const json kNull;

// Renders a key, or its absence, as one string, so two keys can be compared with EXPECT_EQ and a
// mismatch shows every member.
std::string describe(const std::optional<ReleaseVersion>& key) {
  if (!key) {
    return "not a version";
  }
  std::string text = "[";
  for (auto n : key->numbers) {
    text += std::to_string(n) + ",";
  }
  text += "] pre " + std::to_string(key->pre_kind) + "/" + std::to_string(key->pre_number) +
          " post " + std::to_string(key->post_number) + " dev " + (key->no_dev ? "none" : "") +
          std::to_string(key->dev_number);
  return text;
}

// The list is strictly ascending, so every ordered pair is checked: j after i must be later, j
// before i must not be, and i == j checks that identical texts are never later.
TEST(VersionOrder, OrderedListHoldsBothWays) {
  const std::vector<std::string> ordered = {
      "1.0.dev1", "1.0a1.dev1", "1.0a1",  "1.0b2", "1.0rc1", "1.0",
      "1.0.post1.dev1", "1.0.post1", "1.1", "1.1.1", "2", "9999.0"};
  for (std::size_t i = 0; i < ordered.size(); ++i) {
    for (std::size_t j = 0; j < ordered.size(); ++j) {
      EXPECT_EQ(is_later_release(ordered[j], kNull, ordered[i], kNull), j > i)
          << ordered[j] << " against " << ordered[i];
    }
  }
}

// Each group holds spellings that must read as the same key as the group's first text, and no
// member may be later than any other, itself included.
TEST(VersionOrder, SpellingsOfOneKey) {
  const std::vector<std::vector<std::string>> groups = {
      {"1.0", "1.0.0", "v1.0", " 1.0", "1.0 ", "\t1.0\n", "\xC2\xA0" "1.0\xE3\x80\x80", "01.0",
       "1", "1."},
      {"1.0RC1", "1.0-rc.1", "1.0_rc_1", "1.0c1", "1.0rc01", "1.0.RC-1"},
      {"1.0-Preview.2", "1.0rc2", "1.0pre2"},
      {"1.0pre", "1.0rc", "1.0rc0", "1.0c"},
      {"1.0alpha3", "1.0a3", "1.0-ALPHA-3"},
      {"1.0beta", "1.0b0", "1.0b"},
      {"1.0.post", "1.0.post0", "1.0-post_0"},
      {"1.0.dev", "1.0dev0"},
      // A part number beyond 64 bits reads as 0.
      {"1.0a18446744073709551616", "1.0a0"},
      {"1.0.post18446744073709551616", "1.0.post0", "1.0.post9223372036854775808"},
      {"1.0.dev99999999999999999999", "1.0.dev0"},
      {"18446744073709551615", "18446744073709551615.0"},
  };
  for (const auto& group : groups) {
    // The first spelling must parse; otherwise every comparison in the group would pass trivially,
    // since two refused texts are never later.
    const auto first = parse_release_version(group.front(), kNull);
    ASSERT_TRUE(first) << group.front();
    for (const auto& a : group) {
      EXPECT_EQ(describe(parse_release_version(a, kNull)), describe(first)) << a;
      for (const auto& b : group) {
        EXPECT_FALSE(is_later_release(a, kNull, b, kNull)) << a << " against " << b;
      }
    }
  }
}

// Designated initializers leave the other members at their defaults (final, no post part, no dev
// part), so each case states only what its text adds; "1.0.0" keeps just [1] and "0.0" keeps [0],
// because at least one number remains.
TEST(VersionOrder, KeysOfSingleTexts) {
  struct Case {
    std::string text;
    ReleaseVersion key;
  };
  const std::vector<Case> cases = {
      {"1.0.0", {.numbers = {1}}},
      {"0.0", {.numbers = {0}}},
      {"3.1.post2.dev1", {.numbers = {3, 1}, .post_number = 2, .no_dev = false, .dev_number = 1}},
      {"1.0.dev4", {.numbers = {1}, .pre_kind = -1, .no_dev = false, .dev_number = 4}},
      {"2.0rc1.dev2", {.numbers = {2}, .pre_kind = 2, .pre_number = 1, .no_dev = false,
                       .dev_number = 2}},
      {"v2.0b3", {.numbers = {2}, .pre_kind = 1, .pre_number = 3}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe(parse_release_version(c.text, kNull)), describe(c.key)) << c.text;
  }
  // Development of a final version, and a bare post-release, sit where they should.
  EXPECT_TRUE(is_later_release("1.0a0", kNull, "1.0.dev", kNull));
  // A bare post part has post_number 0, which sorts above the -1 of a version with no post part.
  EXPECT_TRUE(is_later_release("1.0.post", kNull, "1.0", kNull));
}

// Each text is checked three ways: it must not parse, it must not be later than "0", and "99" must
// not be later than it, so a refused text orders in neither direction.
TEST(VersionOrder, UnusableTexts) {
  const std::vector<std::string> texts = {
      "", " ", "v", "V1.0", "vv1.0", "x1", ".1", "1.0-1", "1.0.x", "1..2", "1.0 beta",
      "1.0a1b2", "1.0.post1a1", "1.0.dev1.post1", "18446744073709551616",
      "1.18446744073709551616", "1.0\xC2", "1.0+", "1.0+0a1b2c3",
      // Build versions whose text alone is malformed.
      "v2026.1.15+0a1b2c3", "26.1.15+0a1b2c3", "2026.1.15+0A1B2C3", "2026.1.15+0a1b2c",
      "2026.1.15+" + std::string(41, 'a'), "2026.1.15+0a1b2c3+0a1b2c3", "2026.1.15+0a1b2g3",
      "2026.1.x+0a1b2c3"};
  for (const auto& text : texts) {
    EXPECT_FALSE(parse_release_version(text, kNull)) << '"' << text << '"';
    EXPECT_FALSE(is_later_release(text, kNull, "0", kNull)) << text;
    EXPECT_FALSE(is_later_release("99", kNull, text, kNull)) << text;
  }
  // Identical texts are never later, usable or not; 1.0 and 1.0.0 neither way.
  EXPECT_FALSE(is_later_release("junk", kNull, "junk", kNull));
  EXPECT_FALSE(is_later_release("1.0", kNull, "1.0.0", kNull));
  EXPECT_FALSE(is_later_release("1.0.0", kNull, "1.0", kNull));
}

// The text's suffix after `+` is the start of kCommit, which the record carries as source_commit;
// the cases below refuse a commit that differs, is upper case or is cut short.
constexpr const char* kBuild = "2026.1.15+0a1b2c3";
constexpr const char* kCommit = "0a1b2c3d4e5f60718293a4b5c6d7e8f901234567";

// An unpublished build record, whose source_timestamp becomes the key's third number; its version
// member must equal the text being read.
json record(std::string version = kBuild) {
  return {{"version", std::move(version)},
          {"source_commit", kCommit},
          {"source_timestamp", 1768000000},
          {"built_at", "2026-01-10T00:00:00Z"},
          {"desktop_edition", "standard"}};
}

// Adds both publication members, which only count together; `at` becomes the key's third number,
// and 0 is refused.
json published(std::uint64_t at, json base = record()) {
  base["published_at"] = "2026-01-15T10:00:00Z";
  base["publication_timestamp"] = at;
  return base;
}

TEST(VersionOrder, BuildRecords) {
  // Both lambdas take the record by value, so each case edits its own copy.
  auto with = [](json base, const char* name, json value) {
    base[name] = std::move(value);
    return base;
  };
  auto without = [](json base, const char* name) {
    base.erase(name);
    return base;
  };
  struct Case {
    std::string label;
    std::string text;
    json build;
    std::optional<std::vector<std::uint64_t>> numbers;
  };
  const std::vector<Case> cases = {
      {"unpublished", kBuild, record(), std::vector<std::uint64_t>{10000, 0, 1768000000}},
      {"published", kBuild, published(5), std::vector<std::uint64_t>{10000, 1, 5}},
      {"publication members null", kBuild,
       with(with(record(), "published_at", nullptr), "publication_timestamp", nullptr),
       std::vector<std::uint64_t>{10000, 0, 1768000000}},
      {"full-length suffix", std::string("2026.1.15+") + kCommit,
       record(std::string("2026.1.15+") + kCommit),
       std::vector<std::uint64_t>{10000, 0, 1768000000}},
      {"no record", kBuild, kNull, std::nullopt},
      {"record not an object", kBuild, json::array({kBuild, kCommit, 1}), std::nullopt},
      {"version differs", kBuild, record("2026.1.16+0a1b2c3"), std::nullopt},
      {"version missing", kBuild, without(record(), "version"), std::nullopt},
      {"another commit", kBuild,
       with(record(), "source_commit", "1a1b2c3d4e5f60718293a4b5c6d7e8f901234567"), std::nullopt},
      {"commit upper case", kBuild,
       with(record(), "source_commit", "0a1b2c3D4E5F60718293A4B5C6D7E8F901234567"), std::nullopt},
      {"commit too short", kBuild, with(record(), "source_commit", "0a1b2c3d4e"), std::nullopt},
      {"source timestamp 0", kBuild, with(record(), "source_timestamp", 0), std::nullopt},
      {"source timestamp negative", kBuild, with(record(), "source_timestamp", -5), std::nullopt},
      {"source timestamp fraction", kBuild, with(record(), "source_timestamp", 1.5), std::nullopt},
      {"source timestamp text", kBuild, with(record(), "source_timestamp", "1768000000"),
       std::nullopt},
      {"source timestamp absent", kBuild, without(record(), "source_timestamp"), std::nullopt},
      {"published without timestamp", kBuild,
       with(record(), "published_at", "2026-01-15T10:00:00Z"), std::nullopt},
      {"timestamp without published", kBuild, with(record(), "publication_timestamp", 5),
       std::nullopt},
      {"publication timestamp 0", kBuild, published(0), std::nullopt},
      {"publication timestamp exponent", kBuild, with(published(5), "publication_timestamp", 1.7e9),
       std::nullopt},
      {"published_at not text", kBuild, with(published(5), "published_at", 17), std::nullopt},
  };
  // A case with no numbers expects the text to be refused with its record; describe(key) then
  // shows what was read instead.
  for (const auto& c : cases) {
    const auto key = parse_release_version(c.text, c.build);
    if (!c.numbers) {
      EXPECT_FALSE(key) << c.label << ": " << describe(key);
      continue;
    }
    ASSERT_TRUE(key) << c.label;
    EXPECT_EQ(key->numbers, *c.numbers) << c.label;
    // Besides the numbers, the rest of the key must be the defaults: a build version carries no
    // pre, post or dev part.
    EXPECT_EQ(describe(key), describe(ReleaseVersion{.numbers = *c.numbers})) << c.label;
  }
  // A text without `+` ignores any record.
  EXPECT_TRUE(parse_release_version("1.0", json::array()));
}

// other is a second build text whose record carries a 40-character commit starting with its suffix
// and a later source timestamp (1769000000 against 1768000000).
TEST(VersionOrder, BuildsOrderByPublication) {
  const std::string other = "2026.2.1+ffffff1";
  json other_record = record(other);
  other_record["source_commit"] = "ffffff1" + std::string(33, '0');
  other_record["source_timestamp"] = 1769000000;

  // Published beats unpublished, even with a smaller timestamp.
  EXPECT_TRUE(is_later_release(kBuild, published(5), other, other_record));
  EXPECT_FALSE(is_later_release(other, other_record, kBuild, published(5)));
  // Unpublished builds by source time, published ones by publication time.
  EXPECT_TRUE(is_later_release(other, other_record, kBuild, record()));
  EXPECT_FALSE(is_later_release(kBuild, record(), other, other_record));
  // Both published: [10000, 1, 7] against [10000, 1, 6].
  EXPECT_TRUE(is_later_release(kBuild, published(7), other, published(6, other_record)));
  EXPECT_FALSE(is_later_release(other, published(6, other_record), kBuild, published(7)));
  // Builds come after every ordinary version below 10000, whatever their numbers say.
  EXPECT_TRUE(is_later_release(kBuild, record(), "9999.99", kNull));
  EXPECT_FALSE(is_later_release("9999.99", kNull, kBuild, record()));
  // The same text with an unusable record is never later.
  EXPECT_FALSE(is_later_release(kBuild, kNull, "1.0", kNull));
}

}  // namespace
}  // namespace kestrune::update
