// File: query/exec/functions/temporal_functions.cc
//
// date, datetime (and its second name localdatetime), timestamp. Inputs
// without a zone are taken as UTC; an offset is applied so the value is UTC.
// Accepted datetime texts, first match wins: RFC 3339 (T, t or a space
// between date and time, optional fraction, Z/z or +HH:MM), then
// Y-M-DTH:M:S, Y-M-D H:M:S and Y-M-D without zone or fraction. Year, month
// and day are numbers joined by '-', the year with an optional sign, month,
// day and time fields one or two digits.
#include <limits>
#include <optional>

#include "core/rfc3339.h"
#include "query/exec/functions/function_support.h"

namespace velkor::query::functions {

using core::RuntimeValue;

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Up to `max_digits` digits (at least one) at `pos`.
std::optional<int64_t> read_number(std::string_view t, size_t& pos, size_t max_digits) {
  size_t start = pos;
  int64_t value = 0;
  while (pos < t.size() && is_digit(t[pos]) && pos - start < max_digits) {
    value = value * 10 + (t[pos] - '0');
    ++pos;
  }
  if (pos == start) return std::nullopt;
  return value;
}

bool expect(std::string_view t, size_t& pos, char c) {
  if (pos < t.size() && t[pos] == c) {
    ++pos;
    return true;
  }
  return false;
}

bool is_leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(int64_t y, int64_t m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Y-M-D at `pos`: the day number, or nullopt for a malformed or impossible
// date (years are limited so the day number fits 32 bits).
std::optional<int64_t> read_date(std::string_view t, size_t& pos) {
  bool negative = false;
  if (pos < t.size() && (t[pos] == '+' || t[pos] == '-')) negative = t[pos++] == '-';
  auto year = read_number(t, pos, 7);
  if (!year || !expect(t, pos, '-')) return std::nullopt;
  auto month = read_number(t, pos, 2);
  if (!month || !expect(t, pos, '-')) return std::nullopt;
  auto day = read_number(t, pos, 2);
  if (!day) return std::nullopt;
  int64_t y = negative ? -*year : *year;
  if (*month < 1 || *month > 12 || *day < 1 || *day > days_in_month(y, *month)) return std::nullopt;
  return core::days_from_civil(y, static_cast<unsigned>(*month), static_cast<unsigned>(*day));
}

// H:M:S at `pos`: seconds of the day (a leap second 60 reads as the next
// second).
std::optional<int64_t> read_time(std::string_view t, size_t& pos) {
  auto h = read_number(t, pos, 2);
  if (!h || !expect(t, pos, ':')) return std::nullopt;
  auto m = read_number(t, pos, 2);
  if (!m || !expect(t, pos, ':')) return std::nullopt;
  auto s = read_number(t, pos, 2);
  if (!s || *h > 23 || *m > 59 || *s > 60) return std::nullopt;
  return *h * 3600 + *m * 60 + *s;
}

std::optional<int32_t> parse_date_text(std::string_view t) {
  size_t pos = 0;
  auto days = read_date(t, pos);
  if (!days || pos != t.size()) return std::nullopt;
  if (*days < std::numeric_limits<int32_t>::min() || *days > std::numeric_limits<int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<int32_t>(*days);
}

std::optional<int64_t> parse_datetime_text(std::string_view t) {
  // RFC 3339 with a zone of Z or a numeric offset (the shared reader also
  // takes "UTC", which this form does not).
  const bool utc_word = t.size() >= 3 && (t.back() == 'c' || t.back() == 'C');
  if (!utc_word) {
    auto ts = core::parse_rfc3339(t);
    if (ts.ok()) return ts.value().unix_micros();
  }
  size_t pos = 0;
  auto days = read_date(t, pos);
  if (!days) return std::nullopt;
  int64_t seconds = *days * 86400;
  if (pos < t.size()) {
    if (t[pos] != 'T' && t[pos] != ' ') return std::nullopt;
    ++pos;
    auto secs = read_time(t, pos);
    if (!secs) return std::nullopt;
    seconds += *secs;
  }
  if (pos != t.size()) return std::nullopt;
  int64_t micros = 0;
  if (__builtin_mul_overflow(seconds, int64_t{1'000'000}, &micros)) return std::nullopt;
  return micros;
}

EvalResult fn_date(Call& call) {
  const char* usage = "date() takes no arguments or a single YYYY-MM-DD string";
  if (call.args.empty()) {
    return RuntimeValue{core::Date{static_cast<int32_t>(call.ctx.now_micros() / 86'400'000'000)}};
  }
  if (call.args.size() != 1) return call.fail(usage);
  const RuntimeValue& v = call.args[0];
  if (v.is_null()) return RuntimeValue{};
  if (const auto* d = v.get_if<core::Date>()) return RuntimeValue{*d};
  const auto* s = v.get_if<std::string>();
  if (s == nullptr) return call.fail(usage);
  auto days = parse_date_text(*s);
  if (!days) return call.fail("date(): could not parse `" + *s + "` as YYYY-MM-DD");
  return RuntimeValue{core::Date{*days}};
}

EvalResult fn_datetime(Call& call) {
  if (call.args.empty()) return RuntimeValue{core::DateTime{call.ctx.now_micros()}};
  const std::string usage =
      std::string(call.name) + "() takes no arguments or a single ISO-8601 string";
  if (call.args.size() != 1) return call.fail(usage);
  const RuntimeValue& v = call.args[0];
  if (v.is_null()) return RuntimeValue{};
  if (const auto* d = v.get_if<core::DateTime>()) return RuntimeValue{*d};
  const auto* s = v.get_if<std::string>();
  if (s == nullptr) return call.fail(usage);
  auto micros = parse_datetime_text(*s);
  if (!micros) return call.fail("datetime(): could not parse `" + *s + "` as an ISO-8601 datetime");
  return RuntimeValue{core::DateTime{*micros}};
}

EvalResult fn_timestamp(Call& call) {
  if (!call.args.empty()) return call.fail("timestamp() takes no arguments");
  return RuntimeValue{call.ctx.now_micros() / 1000};
}

}  // namespace

std::vector<FunctionEntry> temporal_functions() {
  return {{"date", fn_date},
          {"datetime", fn_datetime},
          {"localdatetime", fn_datetime},
          {"timestamp", fn_timestamp}};
}

}  // namespace velkor::query::functions
