#pragma once

// Semantic versions (major.minor.patch, pre-release identifiers, build metadata) as
// the release server's check compares them: equal only when every part is equal.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrune::update {

struct SemanticVersion {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre_release;  // without the leading '-', "" for none
  std::string build;        // without the leading '+', "" for none

  friend bool operator==(const SemanticVersion&, const SemanticVersion&) = default;
};

// Reads "MAJOR.MINOR.PATCH[-pre][+build]" (no leading zeros in numbers, identifiers of
// [0-9A-Za-z-], none empty). Nothing when the text is not one.
std::optional<SemanticVersion> parse_semantic_version(std::string_view text);

}  // namespace kestrune::update
