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

// Parts of a date-time as written, before the offset is applied.
struct DateTimeFields {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

// Parses YYYY-MM-DD(T|t)HH:MM:SS[.digits](Z|z|+HH:MM|-HH:MM) with real calendar
// days, hours to 23 and minutes to 59. A leap second (:60) is read as the first
// second of the next minute. Nothing when the text is not such a date-time.
std::optional<Instant> parse_rfc3339(std::string_view text, DateTimeFields* fields = nullptr);

// Seconds since 1970 of a proleptic Gregorian date and time in UTC.
std::int64_t unix_seconds(int year, int month, int day, int hour, int minute, int second);

}  // namespace kestrune::update
