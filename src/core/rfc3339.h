// File: core/rfc3339.h
//
// UtcTimestamp, an instant in UTC with nanosecond resolution, and its RFC 3339
// text, the form of every `created_at` in the namespace's JSON documents.
//
// Writing (always UTC): YYYY-MM-DDTHH:MM:SS, then a fraction chosen by the
// nanoseconds of the second (none when 0; 3 digits when a whole number of
// milliseconds; 6 when a whole number of microseconds; else 9), then "Z":
//   2026-12-13T19:35:20Z, 2026-12-13T19:35:20.120Z, 2026-12-13T19:35:20.123456700Z
// A year outside 0..9999 is written with an explicit sign and at least four
// digits (+10000-01-01T00:00:00Z).
//
// Reading accepts: a four-digit year, two-digit month and day joined by "-";
// "T", "t" or a space; two-digit hours, minutes and seconds joined by ":";
// optionally "." and one or more fraction digits (the first nine count, the
// rest are ignored); then "Z", "z", "UTC" in any letter case, or an offset
// "+HH:MM" / "-HH:MM", which is applied so the result is UTC. A seconds field
// of 60 (a leap second) is accepted and read as the first second of the next
// minute. Failures carry one of these descriptions:
//   "input is out of range"             a field beyond its range (month 13,
//                                        hour 24, Feb 30, offset minute 60)
//   "input contains invalid characters" a character the grammar does not allow
//   "premature end of input"            the text stops inside the grammar
//   "trailing input"                     text after a complete timestamp
//
// Thread safety: pure functions; utc_now reads the system clock.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"

namespace velkor::core {

struct UtcTimestamp {
  // Seconds since 1970-01-01T00:00:00Z (negative before it) and the
  // nanoseconds within that second, 0 to 999,999,999.
  int64_t seconds = 0;
  uint32_t nanos = 0;

  // Microseconds since the epoch, rounded towards negative infinity (a
  // DateTime value's unit).
  int64_t unix_micros() const { return seconds * 1'000'000 + nanos / 1000; }

  friend bool operator==(const UtcTimestamp&, const UtcTimestamp&) = default;
  friend auto operator<=>(const UtcTimestamp&, const UtcTimestamp&) = default;
};

// The current time from the system clock.
UtcTimestamp utc_now();

struct TimestampError {
  std::string description;
  friend bool operator==(const TimestampError&, const TimestampError&) = default;
};

void append_rfc3339(std::string& out, const UtcTimestamp& time);
std::string format_rfc3339(const UtcTimestamp& time);

Result<UtcTimestamp, TimestampError> parse_rfc3339(std::string_view text);

// Days since 1970-01-01 of a proleptic Gregorian date, and back. Exact over
// the whole int64 second range of UtcTimestamp.
int64_t days_from_civil(int64_t year, unsigned month, unsigned day);
struct CivilDate {
  int64_t year;
  unsigned month;  // 1..12
  unsigned day;    // 1..31
};
CivilDate civil_from_days(int64_t days);

}  // namespace velkor::core
