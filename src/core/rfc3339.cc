/*
 * Turns points in time into RFC 3339 text and back, by way of a count of seconds since 1970-01-01
 * UTC plus nanoseconds. Formatting splits the seconds into a day number and a second of the day,
 * turns the day into a civil date and appends the pieces. Parsing moves one cursor through the
 * text, stops at the first error, and only then checks the date and time ranges and combines the
 * fields.
 */
#include "core/rfc3339.h"

#include <chrono>
#include <cstdio>

namespace velkor::core {
namespace {

constexpr int64_t kSecondsPerDay = 86400;

// Rounds down where C++ division rounds toward zero, so times before 1970 land on the right day:
// -1 second over 86400 gives day -1, leaving second 86399.
int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

bool is_leap_year(int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

// The month must be 1 to 12, as it indexes the table.
unsigned days_in_month(int64_t year, unsigned month) {
  static constexpr unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap_year(year) ? 29 : kDays[month - 1];
}

// Width is a minimum: shorter values get leading zeros, longer ones are written whole. Digits come
// out lowest first, so they are buffered and then appended in reverse.
void append_digits(std::string& out, uint64_t value, int width) {
  char buf[24];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  for (int i = n; i < width; ++i) out.push_back('0');
  while (n > 0) out.push_back(buf[--n]);
}

TimestampError out_of_range() { return {"input is out of range"}; }
TimestampError invalid() { return {"input contains invalid characters"}; }
TimestampError too_short() { return {"premature end of input"}; }
TimestampError too_long() { return {"trailing input"}; }

// A cursor over the text that reads the grammar's pieces in order.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  bool at_end() const { return pos_ == text_.size(); }
  // Must not be called at the end of the text; callers test at_end first.
  char peek() const { return text_[pos_]; }
  std::string_view rest() const { return text_.substr(pos_); }
  void skip(size_t n) { pos_ += n; }

  Result<unsigned, TimestampError> digits(int count) {
    unsigned value = 0;
    for (int i = 0; i < count; ++i) {
      if (at_end()) return Err{too_short()};
      char c = text_[pos_];
      if (c < '0' || c > '9') return Err{invalid()};
      value = value * 10 + static_cast<unsigned>(c - '0');
      ++pos_;
    }
    return value;
  }

  Result<void, TimestampError> literal(char expected) {
    if (at_end()) return Err{too_short()};
    if (text_[pos_] != expected) return Err{invalid()};
    ++pos_;
    return {};
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

// Reads "." and fraction digits when present; returns the nanoseconds.
Result<uint32_t, TimestampError> read_fraction(Reader& in) {
  if (in.at_end() || in.peek() != '.') return 0u;
  in.skip(1);
  uint32_t nanos = 0;
  int count = 0;
  while (!in.at_end() && in.peek() >= '0' && in.peek() <= '9') {
    // Digits after the ninth are consumed but dropped, so the fraction is cut, not rounded, and
    // nanos stays below 1,000,000,000.
    if (count < 9) nanos = nanos * 10 + static_cast<uint32_t>(in.peek() - '0');
    ++count;
    in.skip(1);
  }
  if (count == 0) return Err{in.at_end() ? too_short() : invalid()};
  // Scales short fractions up to nanoseconds: ".5" reads as 5 and becomes 500,000,000.
  for (; count < 9; ++count) nanos *= 10;
  return nanos;
}

// Reads the zone; returns its offset east of UTC in seconds.
Result<int64_t, TimestampError> read_offset(Reader& in) {
  if (in.at_end()) return Err{too_short()};
  char c = in.peek();
  if (c == 'Z' || c == 'z') {
    in.skip(1);
    return int64_t{0};
  }
  std::string_view rest = in.rest();
  // Setting bit 0x20 folds ASCII capitals to lower case, so "UTC" matches in any case.
  if (rest.size() >= 3 && (rest[0] | 0x20) == 'u' && (rest[1] | 0x20) == 't' &&
      (rest[2] | 0x20) == 'c') {
    in.skip(3);
    return int64_t{0};
  }
  if (c != '+' && c != '-') return Err{invalid()};
  in.skip(1);
  VELKOR_ASSIGN_OR_RETURN(unsigned hours, in.digits(2));
  VELKOR_TRY(in.literal(':'));
  VELKOR_ASSIGN_OR_RETURN(unsigned minutes, in.digits(2));
  if (hours > 23 || minutes > 59) return Err{out_of_range()};
  int64_t offset = int64_t{hours} * 3600 + int64_t{minutes} * 60;
  return c == '-' ? -offset : offset;
}

}  // namespace

int64_t days_from_civil(int64_t year, unsigned month, unsigned day) {
  // Count from 0000-03-01 so the leap day ends each 4/100/400-year cycle.
  year -= month <= 2;
  const int64_t era = floor_div(year, 400);
  const int64_t year_of_era = year - era * 400;
  // Months count from March as 0, and (153 * m + 2) / 5 is the number of days before month m: 31
  // for April, 61 for May. For 1970-01-01 the shifted year is 1969, the era 4, the year of era 369
  // and the day of year 306; the sum is 719468, which the final subtraction brings to 0.
  const int64_t day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + day_of_era - 719468;
}

CivilDate civil_from_days(int64_t days) {
  days += 719468;
  const int64_t era = floor_div(days, 146097);
  const int64_t day_of_era = days - era * 146097;
  // Takes out the leap days before dividing by 365. On the era's last day, 146096, this gives
  // 146096 - 100 + 4 - 1 = 145999, hence year 399 and not 400.
  const int64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  // Inverts the month formula of days_from_civil: day of year 306 gives mp 10, which is January,
  // and day 1.
  const int64_t mp = (5 * day_of_year + 2) / 153;
  const unsigned day = static_cast<unsigned>(day_of_year - (153 * mp + 2) / 5 + 1);
  const unsigned month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  // January and February belong to the preceding March-based year, so they add one back.
  return {year_of_era + era * 400 + (month <= 2), month, day};
}

UtcTimestamp utc_now() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  int64_t nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  int64_t seconds = floor_div(nanos, 1'000'000'000);
  return {seconds, static_cast<uint32_t>(nanos - seconds * 1'000'000'000)};
}

void append_rfc3339(std::string& out, const UtcTimestamp& time) {
  int64_t days = floor_div(time.seconds, kSecondsPerDay);
  int64_t second_of_day = time.seconds - days * kSecondsPerDay;
  CivilDate date = civil_from_days(days);
  // Years outside four digits get a sign, and parse_rfc3339 does not read that form back.
  if (date.year >= 0 && date.year <= 9999) {
    append_digits(out, static_cast<uint64_t>(date.year), 4);
  } else {
    out.push_back(date.year < 0 ? '-' : '+');
    // Negate in unsigned arithmetic: the year of INT64_MIN seconds is far
    // from INT64_MIN, but stay exact regardless.
    uint64_t magnitude = date.year < 0 ? 0 - static_cast<uint64_t>(date.year)
                                       : static_cast<uint64_t>(date.year);
    append_digits(out, magnitude, 4);
  }
  out.push_back('-');
  append_digits(out, date.month, 2);
  out.push_back('-');
  append_digits(out, date.day, 2);
  out.push_back('T');
  append_digits(out, static_cast<uint64_t>(second_of_day / 3600), 2);
  out.push_back(':');
  append_digits(out, static_cast<uint64_t>(second_of_day / 60 % 60), 2);
  out.push_back(':');
  append_digits(out, static_cast<uint64_t>(second_of_day % 60), 2);
  if (time.nanos != 0) {
    out.push_back('.');
    // Writes 3, 6 or 9 digits, the fewest that lose nothing; the padding matters, as 5,000,000
    // nanoseconds must give ".005".
    if (time.nanos % 1'000'000 == 0) {
      append_digits(out, time.nanos / 1'000'000, 3);
    } else if (time.nanos % 1000 == 0) {
      append_digits(out, time.nanos / 1000, 6);
    } else {
      append_digits(out, time.nanos, 9);
    }
  }
  out.push_back('Z');
}

std::string format_rfc3339(const UtcTimestamp& time) {
  std::string out;
  // Room for the longest four-digit-year form: 19 characters of date and time, a point, nine
  // digits and "Z".
  out.reserve(30);
  append_rfc3339(out, time);
  return out;
}

Result<UtcTimestamp, TimestampError> parse_rfc3339(std::string_view text) {
  Reader in(text);
  VELKOR_ASSIGN_OR_RETURN(unsigned year, in.digits(4));
  VELKOR_TRY(in.literal('-'));
  VELKOR_ASSIGN_OR_RETURN(unsigned month, in.digits(2));
  VELKOR_TRY(in.literal('-'));
  VELKOR_ASSIGN_OR_RETURN(unsigned day, in.digits(2));
  if (in.at_end()) return Err{too_short()};
  if (char sep = in.peek(); sep != 'T' && sep != 't' && sep != ' ') return Err{invalid()};
  in.skip(1);
  VELKOR_ASSIGN_OR_RETURN(unsigned hour, in.digits(2));
  VELKOR_TRY(in.literal(':'));
  VELKOR_ASSIGN_OR_RETURN(unsigned minute, in.digits(2));
  VELKOR_TRY(in.literal(':'));
  VELKOR_ASSIGN_OR_RETURN(unsigned second, in.digits(2));
  VELKOR_ASSIGN_OR_RETURN(uint32_t nanos, read_fraction(in));
  VELKOR_ASSIGN_OR_RETURN(int64_t offset, read_offset(in));
  if (!in.at_end()) return Err{too_long()};

  // The month is tested before days_in_month runs, which keeps its table index in range.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 ||
      minute > 59 || second > 60) {
    return Err{out_of_range()};
  }
  // A leap second (60) counts as the next minute's first second.
  int64_t seconds = days_from_civil(year, month, day) * kSecondsPerDay + int64_t{hour} * 3600 +
                    int64_t{minute} * 60 + second - offset;
  // Nanoseconds count forward even before 1970: "1969-12-31T23:59:59.5Z" gives seconds -1 and
  // nanos 500,000,000.
  return UtcTimestamp{seconds, nanos};
}

}  // namespace velkor::core
