/*
 * Checks the timestamp writer, the reader and the calendar arithmetic against fixed tables and
 * against each other. The table tests loop over their rows: an ASSERT ends the test at the first
 * row with the wrong outcome, before a missing result or error is used, while an EXPECT lets later
 * rows run. Accepted input is compared after being written out again, so a fault in the writer
 * also shows up in the reader's test. The last test depends on the machine's clock.
 */
#include "core/rfc3339.h"

#include <gtest/gtest.h>

#include <vector>

namespace velkor::core {
namespace {

// Seconds values from Python's datetime (and the proleptic calendar for year 0).
TEST(Rfc3339, WritesUtcWithTheShortestExactFraction) {
  // Nanoseconds count forward from the second even before the epoch: {-1, 500000000} is half a
  // second before 1970, written 23:59:59.500.
  const std::vector<std::pair<UtcTimestamp, std::string_view>> cases = {
      {{1797190520, 123456700}, "2026-12-13T19:35:20.123456700Z"},
      {{1797190520, 120000000}, "2026-12-13T19:35:20.120Z"},
      {{1797190520, 123000}, "2026-12-13T19:35:20.000123Z"},
      {{1797190520, 100}, "2026-12-13T19:35:20.000000100Z"},
      {{1797190520, 0}, "2026-12-13T19:35:20Z"},
      {{0, 0}, "1970-01-01T00:00:00Z"},
      {{-1, 500000000}, "1969-12-31T23:59:59.500Z"},
      {{951782400, 0}, "2000-02-29T00:00:00Z"},
      {{-62167219200, 0}, "0000-01-01T00:00:00Z"},
      {{253402300799, 999999999}, "9999-12-31T23:59:59.999999999Z"},
      {{253402300800, 0}, "+10000-01-01T00:00:00Z"},
      {{-62167219201, 0}, "-0001-12-31T23:59:59Z"},
  };
  for (const auto& [time, text] : cases) {
    EXPECT_EQ(format_rfc3339(time), text);
    // The writer puts a sign on years outside 0 to 9999, but the reader takes four bare digits, so
    // those rows are checked in one direction.
    if (text[0] != '+' && text[0] != '-') {
      auto back = parse_rfc3339(text);
      ASSERT_TRUE(back.ok()) << text;
      EXPECT_EQ(*back, time) << text;
    }
  }
}

TEST(Rfc3339, ReadsOffsetsAndRelaxedSeparators) {
  // An offset is subtracted to reach UTC: 01:30 at +02:00 is 23:30 on the previous day, and 12:00
  // at -05:30 is 17:30.
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"2024-01-01T01:30:00+02:00", "2023-12-31T23:30:00Z"},
      {"2000-02-29T12:00:00-05:30", "2000-02-29T17:30:00Z"},
      {"2024-01-01 01:30:00Z", "2024-01-01T01:30:00Z"},
      {"2024-01-01t01:30:00z", "2024-01-01T01:30:00Z"},
      {"2024-01-01T01:30:00UTC", "2024-01-01T01:30:00Z"},
      {"2024-01-01T01:30:00uTc", "2024-01-01T01:30:00Z"},
      {"2024-01-01T01:30:00-00:00", "2024-01-01T01:30:00Z"},
      {"2024-01-01T01:30:00.1234567891Z", "2024-01-01T01:30:00.123456789Z"},
      {"2024-01-01T01:30:00.5Z", "2024-01-01T01:30:00.500Z"},
      {"2016-12-31T23:59:60Z", "2017-01-01T00:00:00Z"},
  };
  for (const auto& [text, written] : cases) {
    auto parsed = parse_rfc3339(text);
    ASSERT_TRUE(parsed.ok()) << text << ": " << parsed.error().description;
    EXPECT_EQ(format_rfc3339(*parsed), written) << text;
  }
}

TEST(Rfc3339, FailuresAreDescribed) {
  // Text that stops after "." is premature, while ".Z" has a wrong character where a digit must
  // stand. A space may separate date and time but not precede the zone.
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"", "premature end of input"},
      {"2024-01-01", "premature end of input"},
      {"2024-01-01T01:30:00", "premature end of input"},
      {"2024-01-01T01:30:00.", "premature end of input"},
      {"2024-01-01T01:30:00+02", "premature end of input"},
      {"2024-01-01X01:30:00Z", "input contains invalid characters"},
      {"24-01-01T01:30:00Z", "input contains invalid characters"},
      {"2024-1-01T01:30:00Z", "input contains invalid characters"},
      {"2024-01-01T01:30:00.Z", "input contains invalid characters"},
      {"2024-01-01T01:30:00+0200", "input contains invalid characters"},
      {"2024-01-01T01:30:00 Z", "input contains invalid characters"},
      {"2024-01-01T01:30:00Zx", "trailing input"},
      {"2024-01-01T01:30:00+02:00 ", "trailing input"},
      {"2024-13-01T01:30:00Z", "input is out of range"},
      {"2023-02-29T01:30:00Z", "input is out of range"},
      {"2024-00-10T01:30:00Z", "input is out of range"},
      {"2024-01-01T24:00:00Z", "input is out of range"},
      {"2024-01-01T01:60:00Z", "input is out of range"},
      {"2024-01-01T01:30:61Z", "input is out of range"},
      {"2024-01-01T01:30:00+02:60", "input is out of range"},
  };
  for (const auto& [text, description] : cases) {
    auto parsed = parse_rfc3339(text);
    ASSERT_FALSE(parsed.ok()) << text;
    EXPECT_EQ(parsed.error().description, description) << text;
  }
}

TEST(Rfc3339, CalendarRoundTripsOverCenturies) {
  for (int64_t days = -1'000'000; days <= 1'000'000; days += 997) {
    CivilDate d = civil_from_days(days);
    EXPECT_EQ(days_from_civil(d.year, d.month, d.day), days);
  }
  // The round trip would still pass if both functions were shifted equally, so fixed dates pin the
  // origin. 2000-03-01 is 30 * 365 + 7 leap days + 60 = 11017.
  EXPECT_EQ(days_from_civil(1970, 1, 1), 0);
  EXPECT_EQ(days_from_civil(2000, 3, 1), 11017);
}

TEST(Rfc3339, NowIsRecentAndMicrosFloor) {
  UtcTimestamp now = utc_now();
  EXPECT_GT(now.seconds, 1'700'000'000);
  EXPECT_LT(now.nanos, 1'000'000'000u);
  // -1,000,000 + 999,999 gives -1, the floor, where truncation towards zero would give 0.
  EXPECT_EQ((UtcTimestamp{-1, 999'999'999}).unix_micros(), -1);
  EXPECT_EQ((UtcTimestamp{1, 1500}).unix_micros(), 1'000'001);
}

}  // namespace
}  // namespace velkor::core
