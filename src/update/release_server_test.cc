/*
 * Tests the offer rule, the running build's publication time, semantic version parsing, the
 * sensor's proxy route and manifest reading by calling the public functions with table-driven
 * cases. A final test reads built executables as bytes to show that only the test build carries
 * the test endpoint setting names.
 */
#include "update/release_server.h"

#include <gtest/gtest.h>

#include "common/testing.h"

#include <string>
#include <vector>

namespace kestrune::update {
namespace {

using nlohmann::json;

TEST(ReleaseOffer, OfferRule) {
  const json published = {{"version", "2026.11.12+6ec31af"}, {"publication_timestamp", 1800000000}};
  // Version and publication time come from the same build info, so the reference stands for the
  // running build.
  const OfferReference reference = offer_reference("2026.11.12+6ec31af", published);
  ASSERT_EQ(reference.published, 1800000000);
  struct Case {
    const char* name;
    std::string version;
    std::optional<std::string> date;
    bool offered;
  };
  // 1800000000 is 2027-01-15T08:00:00Z.
  const std::vector<Case> cases = {
      {"one second later", "2026.12.1+abcdef0", "2027-01-15T08:00:01Z", true},
      {"exactly the running build's time", "2026.12.1+abcdef0", "2027-01-15T08:00:00Z", false},
      {"the same time in another offset", "2026.12.1+abcdef0", "2027-01-15T09:00:01+01:00", true},
      {"the running version itself", "2026.11.12+6ec31af", "2030-01-01T00:00:00Z", false},
      {"same numbers, other build", "2026.11.12+6ec31b0", "2030-01-01T00:00:00Z", true},
      {"no build metadata", "2026.12.1", "2030-01-01T00:00:00Z", false},
      {"no publication date", "2026.12.1+abcdef0", std::nullopt, false},
      {"older number, later date", "2025.1.1+abcdef0", "2030-01-01T00:00:00Z", true},
  };
  // SCOPED_TRACE names the case that fails, since every case shares the same expectation line.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto candidate = parse_semantic_version(c.version);
    ASSERT_TRUE(candidate);
    EXPECT_EQ(is_release_offered(reference, *candidate, c.date), c.offered);
  }
}

TEST(ReleaseOffer, PublicationTimeOfTheRunningBuild) {
  struct Case {
    json build_info;
    std::int64_t published;
  };
  // Signed integers are kept, negatives included. A float, a string, null, a value above
  // INT64_MAX, an empty object and a non-object all leave 0.
  const std::vector<Case> cases = {
      {json{{"publication_timestamp", 42}}, 42},
      {json{{"publication_timestamp", -5}}, -5},
      {json{{"publication_timestamp", 42.0}}, 0},
      {json{{"publication_timestamp", "42"}}, 0},
      {json{{"publication_timestamp", nullptr}}, 0},
      {json{{"publication_timestamp", 18446744073709551615u}}, 0},
      {json::object(), 0},
      {nullptr, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(offer_reference("1.0.0+a", c.build_info).published, c.published) << c.build_info.dump();
  }
  // Without a publication time every later-dated build is offered.
  const auto reference = offer_reference("2026.11.12+6ec31af", json::object());
  // With published 0, a date one second after the epoch is strictly later and offered, while the
  // epoch itself is not.
  EXPECT_TRUE(is_release_offered(reference, *parse_semantic_version("2026.12.1+abcdef0"), "1970-01-01T00:00:01Z"));
  EXPECT_FALSE(is_release_offered(reference, *parse_semantic_version("2026.12.1+abcdef0"), "1970-01-01T00:00:00Z"));
}

TEST(ReleaseOffer, SemanticVersions) {
  // Fields are compared in the order major, minor, patch, prerelease and build.
  EXPECT_EQ(parse_semantic_version("1.2.3-rc.1+build.7"), (SemanticVersion{1, 2, 3, "rc.1", "build.7"}));
  EXPECT_EQ(parse_semantic_version("2026.11.12+6ec31af"), (SemanticVersion{2026, 11, 12, "", "6ec31af"}));
  // Each of these is expected to fail: too few or too many parts, leading zeros, empty prerelease
  // or build, a numeric prerelease with a leading zero, an empty build identifier, a prefix,
  // trailing space, a negative part and a number too large to hold.
  for (const char* bad : {"", "1.2", "1.2.3.4", "01.2.3", "1.2.3-", "1.2.3+", "1.2.3-01", "1.2.3+a..b", "v1.2.3",
                          "1.2.3 ", "1.2.-3", "99999999999999999999.0.0"}) {
    EXPECT_FALSE(parse_semantic_version(bad)) << bad;
  }
}

TEST(ReleaseOffer, ProxyFromTheSensorsRoute) {
  struct Case {
    json data;
    std::optional<std::string> proxy;
  };
  // The scheme's case is kept as given. A non-http scheme, an empty string, a non-string, a bare
  // host and port, an embedded NUL and a missing key all give no proxy.
  const std::vector<Case> cases = {
      {json{{"proxy", "http://127.0.0.1:3128"}}, "http://127.0.0.1:3128"},
      {json{{"proxy", "HTTPS://proxy.example:443/"}}, "HTTPS://proxy.example:443/"},
      {json{{"proxy", "socks5://127.0.0.1:1080"}}, std::nullopt},
      {json{{"proxy", ""}}, std::nullopt},
      {json{{"proxy", nullptr}}, std::nullopt},
      {json{{"proxy", 3128}}, std::nullopt},
      {json{{"proxy", "127.0.0.1:3128"}}, std::nullopt},
      {json{{"proxy", std::string("http://a\0b", 10)}}, std::nullopt},
      {json::object(), std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(proxy_from_route(c.data), c.proxy) << c.data.dump();
}

TEST(ReleaseOffer, ManifestReading) {
  const std::string good =
      R"({"version":"2026.12.1+abcdef0","pub_date":"2026-12-01T00:00:00Z",)"
      R"("platforms":{"windows-x86_64":{"url":"https://h/k.exe","signature":"c2ln"}}})";
  // A manifest with every required field, used as the base for two of the bad inputs below.
  auto offered = read_offered_update(good);
  ASSERT_TRUE(offered);
  EXPECT_EQ(offered->download_url, "https://h/k.exe");
  EXPECT_EQ(offered->manifest["version"], "2026.12.1+abcdef0");
  const std::string unreadable(kUnreadableReleaseText);
  // The bad inputs cover text that is not JSON, an array, a missing platform entry, a two-part
  // version, an unparsable date, a URL without scheme or host, a missing signature, a leading
  // byte-order mark, a trailing NUL and 100000 levels of nesting.
  for (const std::string& bad : {
           std::string("not json"),
           std::string("[]"),
           std::string(R"({"version":"2026.12.1+abcdef0","platforms":{}})"),
           std::string(R"({"version":"2026.12","platforms":{"windows-x86_64":{"url":"https://h/k","signature":"s"}}})"),
           std::string(R"({"version":"1.0.0+a","pub_date":"yesterday","platforms":{"windows-x86_64":{"url":"https://h/k","signature":"s"}}})"),
           std::string(R"({"version":"1.0.0+a","platforms":{"windows-x86_64":{"url":"not a url","signature":"s"}}})"),
           std::string(R"({"version":"1.0.0+a","platforms":{"windows-x86_64":{"url":"https://h/k"}}})"),
           std::string("\xEF\xBB\xBF") + good,
           good + std::string("\0", 1),
           std::string(100000, '[') + std::string(100000, ']'),
       }) {
    // Only the error text is compared, and it is the same for every input.
    EXPECT_EQ(read_offered_update(bad).error(), unreadable) << bad.substr(0, 80);
  }
}

}  // namespace
}  // namespace kestrune::update

namespace kestrune::update {
namespace {

bool file_holds(const std::string& path, std::string_view text) {
  const std::string bytes = kestrune::testing::read_file(path);
  // An empty read fails here, so a missing binary cannot make a does-not-contain check pass by
  // accident.
  EXPECT_FALSE(bytes.empty()) << path;
  return bytes.find(text) != std::string::npos;
}

// The release-like probe must lack all three test setting names and hold the production endpoint,
// while the test tool must hold each name.
TEST(ReleaseEndpoint, OnlyTestBuildsKnowTheTestSettings) {
  const std::string release_like = std::string(KESTRUNE_BUILD_DIR) + "/tests/release-endpoint-probe";
  const std::string test_build = std::string(KESTRUNE_TOOLS_DIR) + "/release-check";
  for (const char* name : {"KESTRUNE_TEST_RELEASE_URL", "KESTRUNE_TEST_UPDATER_KEY", "KESTRUNE_TEST_CA_FILE"}) {
    EXPECT_FALSE(file_holds(release_like, name)) << name;
    EXPECT_TRUE(file_holds(test_build, name)) << name;
  }
  EXPECT_TRUE(file_holds(release_like, "https://releases.kestrune.dev/kestrune"));
}

}  // namespace
}  // namespace kestrune::update
