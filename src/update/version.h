#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kestrune::update {

// The key by which two release versions are ordered. Members compare in
// declaration order; the first that differs decides.
struct ReleaseVersion {
  // Release numbers without trailing zeros (1.0.0 holds [1]), at least one.
  std::vector<std::uint64_t> numbers;
  // -1 development release of a final version, 0 alpha, 1 beta, 2 release
  // candidate, 3 final.
  std::int64_t pre_kind = 3;
  std::uint64_t pre_number = 0;
  // -1 when there is no post-release part.
  std::int64_t post_number = -1;
  // True when the text has no development part (a development part sorts first).
  bool no_dev = true;
  std::uint64_t dev_number = 0;

  friend auto operator<=>(const ReleaseVersion&, const ReleaseVersion&) = default;
  friend bool operator==(const ReleaseVersion&, const ReleaseVersion&) = default;
};

// Reads a version text ("1.4", "2.0rc1", "v3.1.post2.dev1", or a build version
// "2026.1.15+0a1b2c3"). A build version is keyed by its build record alone:
// published builds as [10000, 1, publication_timestamp], unpublished ones as
// [10000, 0, source_timestamp]. `build` may be any JSON value; texts without `+`
// ignore it. Nothing when the text is not a usable version.
std::optional<ReleaseVersion> parse_release_version(std::string_view text,
                                                    const nlohmann::json& build);

// True when `a` (with its build record) orders strictly after `b`. Identical texts,
// equal keys and unusable texts all give false.
bool is_later_release(std::string_view a, const nlohmann::json& a_build, std::string_view b,
                      const nlohmann::json& b_build);

}  // namespace kestrune::update
