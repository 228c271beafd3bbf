/*
 * Converts RFC 3339 date-time text into whole UTC seconds since 1970 plus a normalised fraction
 * string. `parse_rfc3339` reads fixed-position fields with `digits` and checks them against the
 * calendar through `days_in_month`. It then reads an optional fraction and the zone.
 * `unix_seconds` counts the days through `days_from_civil`, and the zone offset is subtracted from
 * the result.
 */
#include "update/timestamps.h"

namespace kestrune::update {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads `count` digits at `pos`.
std::optional<int> digits(std::string_view text, std::size_t pos, std::size_t count) {
  // Running off the end fails instead of reading past the text, so short input yields nothing.
  if (pos + count > text.size()) {
    return std::nullopt;
  }
  int value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (!is_digit(text[i])) {
      return std::nullopt;
    }
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

bool is_leap_year(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap_year(year) ? 29 : kDays[month - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // The year is shifted to start in March, so a leap day is the last day of its year and does not
  // move the day numbers of the months after it.
  y -= m <= 2;
  // Floors toward minus infinity so that years before 0 fall into the right 400-year cycle of
  // 146097 days.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // Trace for 1970-01-01: y = 1969, era 4, yoe 369, doy 306, doe 135080, and 4 * 146097 + 135080 -
  // 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

}  // namespace

std::int64_t unix_seconds(int year, int month, int day, int hour, int minute, int second) {
  return days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
         hour * 3600 + minute * 60 + second;
}

std::optional<Instant> parse_rfc3339(std::string_view text) {
  const auto year = digits(text, 0, 4);
  const auto month = digits(text, 5, 2);
  const auto day = digits(text, 8, 2);
  const auto hour = digits(text, 11, 2);
  const auto minute = digits(text, 14, 2);
  const auto second = digits(text, 17, 2);
  // The separator checks index `text` only after all six fields parsed, and the seconds field
  // already proves at least 19 characters.
  if (!year || !month || !day || !hour || !minute || !second || text[4] != '-' ||
      text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':') {
    return std::nullopt;
  }
  // The month is range-checked before `days_in_month` uses it to index its table.
  if (*year < 1 || *month < 1 || *month > 12 || *day < 1 || *day > days_in_month(*year, *month) ||
      *hour > 23 || *minute > 59 || *second > 59) {
    return std::nullopt;
  }
  Instant instant;
  std::size_t pos = 19;
  if (pos < text.size() && text[pos] == '.') {
    const std::size_t start = ++pos;
    while (pos < text.size() && is_digit(text[pos])) {
      ++pos;
    }
    if (pos == start) {
      return std::nullopt;
    }
    std::string_view fraction = text.substr(start, pos - start);
    // Trailing zeros are dropped so ".5" and ".500" give the same fraction, and ".000" equals no
    // fraction at all.
    while (!fraction.empty() && fraction.back() == '0') {
      fraction.remove_suffix(1);
    }
    instant.fraction = std::string(fraction);
  }
  int offset = 0;
  const std::string_view zone = text.substr(pos);
  if (zone == "Z") {
    offset = 0;
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    const auto oh = digits(zone, 1, 2);
    const auto om = digits(zone, 4, 2);
    if (!oh || !om || *oh > 23 || *om > 59) {
      return std::nullopt;
    }
    // Example: "+05:30" gives 19800. Subtracting it turns local time into UTC, because the local
    // clock runs ahead.
    offset = (*oh * 60 + *om) * 60 * (zone[0] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  instant.seconds = unix_seconds(*year, *month, *day, *hour, *minute, *second) - offset;
  return instant;
}

}  // namespace kestrune::update
