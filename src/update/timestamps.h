#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrune::update {

// An RFC 3339 date-time as an instant: whole seconds since 1970 (UTC) and the
// fraction of a second as its decimal digits without trailing zeros ("" for none),
// so that two instants compare exactly whatever their precision.
struct Instant {
  std::int64_t seconds = 0;
  std::string fraction;

  friend bool operator==(const Instant&, const Instant&) = default;
};

// The one reader of every timestamp the updater is given (a release's `published_at`
// and `pub_date`, a rollout's `starts_at`): YYYY-MM-DDTHH:MM:SS[.digits](Z|+HH:MM|-HH:MM)
// with an upper-case "T" and "Z", a year from 0001, real calendar days, hours to 23,
// minutes and seconds to 59 (no leap second) and offsets below 24 hours. Nothing when
// the text is not such a date-time.
std::optional<Instant> parse_rfc3339(std::string_view text);

// Seconds since 1970 of a proleptic Gregorian date and time in UTC.
std::int64_t unix_seconds(int year, int month, int day, int hour, int minute, int second);

}  // namespace kestrune::update
