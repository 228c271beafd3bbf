/*
 * Turns release version strings into `ReleaseVersion` keys for `is_later_release` to compare. A
 * plain version is read as dotted numbers with trailing zeros dropped. It may then carry a
 * pre-release marker, a post part and a dev part in that order, ignoring case and the separators
 * '-', '.' and '_'. A version with a '+' build suffix must pass the same syntax check, but its
 * numbers then come from its build record through `build_numbers`, and the marker parts are not
 * kept. The readers consume the string_view they are given, so each step sees only what the
 * earlier steps left.
 */
#include "update/version.h"

#include "common/hex.h"
#include "common/text.h"

#include <array>
#include <limits>
#include <string>

namespace kestrune::update {
namespace {

using nlohmann::json;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_separator(char c) { return c == '-' || c == '.' || c == '_'; }


// Reads the run of ASCII digits at the start of `text`. `overflow` is set when the
// value does not fit in 64 bits; the run is consumed either way.
std::uint64_t read_digits(std::string_view& text, bool& overflow) {
  std::uint64_t value = 0;
  overflow = false;
  std::size_t i = 0;
  for (; i < text.size() && is_digit(text[i]); ++i) {
    const std::uint64_t digit = static_cast<std::uint64_t>(text[i] - '0');
    // This is the condition under which value * 10 + digit would pass the uint64 maximum. For
    // "18446744073709551616" the last digit 6 meets value 1844674407370955161 against a limit of
    // 1844674407370955160, so it overflows. A last digit of 5 would not.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      overflow = true;
    } else if (!overflow) {
      value = value * 10 + digit;
    }
  }
  text.remove_prefix(i);
  return overflow ? 0 : value;
}

// A pre-release, post-release or development number: absent or too large reads as 0.
std::uint64_t read_part_number(std::string_view& text) {
  bool overflow = false;
  return read_digits(text, overflow);
}

void skip_separators(std::string_view& text) {
  while (!text.empty() && is_separator(text.front())) {
    text.remove_prefix(1);
  }
}

bool take_prefix(std::string_view& text, std::string_view prefix) {
  if (!text.starts_with(prefix)) {
    return false;
  }
  text.remove_prefix(prefix.size());
  return true;
}

// A JSON integer above 0 (no fraction or exponent, within 64 bits).
std::optional<std::uint64_t> positive_integer(const json& value) {
  // Unsigned is checked first, so positive values stored either way are accepted. Zero, negatives,
  // fractions and non-numbers all give nothing.
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    return n > 0 ? std::optional(n) : std::nullopt;
  }
  if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    return n > 0 ? std::optional(static_cast<std::uint64_t>(n)) : std::nullopt;
  }
  return std::nullopt;
}

const json& member(const json& object, const char* name) {
  static const json null_value;
  const auto it = object.find(name);
  // A missing member and an explicit JSON null read the same here, which the published/unpublished
  // test below relies on.
  return it == object.end() ? null_value : *it;
}

// The numbers of a build version, decided by its build record alone.
std::optional<std::vector<std::uint64_t>> build_numbers(std::string_view text,
                                                        std::string_view suffix,
                                                        const json& build) {
  if (!build.is_object()) {
    return std::nullopt;
  }
  const json& version = member(build, "version");
  // The build record must name the whole version text, suffix included, so a record cannot vouch
  // for another version.
  if (!version.is_string() || version.get_ref<const std::string&>() != text) {
    return std::nullopt;
  }
  const json& commit = member(build, "source_commit");
  if (!commit.is_string()) {
    return std::nullopt;
  }
  const auto& commit_text = commit.get_ref<const std::string&>();
  // The version's suffix must be a prefix of the full 40-digit lowercase commit.
  if (commit_text.size() != 40 || !is_lower_hex(commit_text) ||
      !std::string_view(commit_text).starts_with(suffix)) {
    return std::nullopt;
  }
  const auto source_timestamp = positive_integer(member(build, "source_timestamp"));
  if (!source_timestamp) {
    return std::nullopt;
  }
  const json& published_at = member(build, "published_at");
  const json& publication_timestamp = member(build, "publication_timestamp");
  // A published build yields {10000, 1, publication timestamp}. An unpublished build with both
  // members absent or null yields {10000, 0, source timestamp}. Any other mix, such as a
  // publication timestamp without `published_at`, is rejected.
  if (published_at.is_string()) {
    const auto published = positive_integer(publication_timestamp);
    if (!published) {
      return std::nullopt;
    }
    return std::vector<std::uint64_t>{10000, 1, *published};
  }
  if (published_at.is_null() && publication_timestamp.is_null()) {
    return std::vector<std::uint64_t>{10000, 0, *source_timestamp};
  }
  return std::nullopt;
}

// Longer markers come before their prefixes, such as "alpha" before "a", "beta" before "b" and
// "preview" before "pre". Otherwise "preview" would match "pre", leave "view" behind and fail.
constexpr std::array<std::pair<std::string_view, std::int64_t>, 8> kPreReleaseMarkers{{
    {"alpha", 0},
    {"a", 0},
    {"beta", 1},
    {"b", 1},
    {"rc", 2},
    {"c", 2},
    {"preview", 2},
    {"pre", 2},
}};

}  // namespace

std::optional<ReleaseVersion> parse_release_version(std::string_view text, const json& build) {
  // A build suffix: a four-byte first component before it, 7 to 40 lowercase hex digits after.
  const std::size_t plus = text.find('+');
  std::string_view base = text;
  std::string_view suffix;
  if (plus != std::string_view::npos) {
    base = text.substr(0, plus);
    suffix = text.substr(plus + 1);
    // Example: "2026.1.15+0a1b2c3" passes with first component "2026" and a 7-digit suffix.
    // "26.1+0a1b2c3" or an upper-case suffix is rejected.
    if (base.substr(0, base.find('.')).size() != 4 || suffix.size() < 7 || suffix.size() > 40 ||
        !is_lower_hex(suffix)) {
      return std::nullopt;
    }
  }

  base = trim_white_space(base);
  if (base.starts_with('v')) {
    base.remove_prefix(1);
  }

  ReleaseVersion key;
  if (base.empty() || !is_digit(base.front())) {
    return std::nullopt;
  }
  for (;;) {
    bool overflow = false;
    key.numbers.push_back(read_digits(base, overflow));
    if (overflow) {
      return std::nullopt;
    }
    // A dot continues the number list only when a digit follows it, so "1.0.rc1" stops after "1.0"
    // and leaves ".rc1" for the marker parsing below.
    if (base.size() >= 2 && base[0] == '.' && is_digit(base[1])) {
      base.remove_prefix(1);
      continue;
    }
    break;
  }
  // "1.0.0" and "1" both become [1], so they yield the same number list.
  while (key.numbers.size() > 1 && key.numbers.back() == 0) {
    key.numbers.pop_back();
  }

  std::string rest(base);
  for (char& c : rest) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  std::string_view remaining = rest;
  skip_separators(remaining);

  // At most one marker is taken, and its number defaults to 0 when absent, so "1.0rc" reads like
  // "1.0rc0".
  for (const auto& [marker, kind] : kPreReleaseMarkers) {
    if (take_prefix(remaining, marker)) {
      key.pre_kind = kind;
      skip_separators(remaining);
      key.pre_number = read_part_number(remaining);
      skip_separators(remaining);
      break;
    }
  }
  if (take_prefix(remaining, "post")) {
    skip_separators(remaining);
    const std::uint64_t post = read_part_number(remaining);
    // A number beyond the signed range reads as 0, like any other oversized part
    // number, so that it never turns into "no post-release".
    key.post_number =
        post > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
            ? 0
            : static_cast<std::int64_t>(post);
    skip_separators(remaining);
  }
  if (take_prefix(remaining, "dev")) {
    skip_separators(remaining);
    key.dev_number = read_part_number(remaining);
    skip_separators(remaining);
    key.no_dev = false;
    if (key.pre_kind == 3 && key.post_number < 0) {
      key.pre_kind = -1;
    }
  }
  // Any text left over, such as an unknown word, makes the whole version unreadable.
  if (!remaining.empty()) {
    return std::nullopt;
  }

  if (plus != std::string_view::npos) {
    auto numbers = build_numbers(text, suffix, build);
    if (!numbers) {
      return std::nullopt;
    }
    // Only the record-derived numbers are kept. Any marker, post or dev part read above is
    // discarded for suffixed versions.
    return ReleaseVersion{.numbers = std::move(*numbers)};
  }
  return key;
}

bool is_later_release(std::string_view a, const json& a_build, std::string_view b,
                      const json& b_build) {
  // Identical strings are never later than each other, even when they cannot be parsed.
  if (a == b) {
    return false;
  }
  const auto ka = parse_release_version(a, a_build);
  const auto kb = parse_release_version(b, b_build);
  // If either side cannot be parsed, the result is false, so an unreadable version is never
  // reported as later.
  return ka && kb && *ka > *kb;
}

}  // namespace kestrune::update
