// File: query/exec/functions/conversion_functions.cc
//
// tostring, tointeger, tofloat, toboolean. Texts are trimmed of White_Space
// first; a text that does not read gives Null, never an error.
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "query/exec/functions/function_support.h"
#include "query/exec/value_semantics.h"

namespace velkor::query::functions {

using core::RuntimeValue;

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

EvalResult fn_tostring(Call& call) {
  VELKOR_ONE_ARG(call);
  if (call.args[0].is_null()) return RuntimeValue{};
  return RuntimeValue{to_display_string(call.args[0])};
}

EvalResult fn_tointeger(Call& call) {
  VELKOR_ONE_ARG(call);
  const RuntimeValue& v = call.args[0];
  if (const auto* b = v.get_if<bool>()) return RuntimeValue{int64_t{*b ? 1 : 0}};
  if (const auto* i = v.get_if<int64_t>()) return RuntimeValue{*i};
  if (const auto* d = v.get_if<double>()) {
    if (std::isnan(*d)) return RuntimeValue{int64_t{0}};
    // 2^63 is exactly representable; everything at or beyond it saturates.
    if (*d >= 9223372036854775808.0) return RuntimeValue{std::numeric_limits<int64_t>::max()};
    if (*d <= -9223372036854775808.0) return RuntimeValue{std::numeric_limits<int64_t>::min()};
    return RuntimeValue{static_cast<int64_t>(*d)};
  }
  if (const auto* s = v.get_if<std::string>()) {
    std::string_view t = trim_white_space(*s, true, true);
    size_t pos = 0;
    if (!t.empty() && (t[0] == '+' || t[0] == '-')) pos = 1;
    if (pos == t.size()) return RuntimeValue{};
    for (size_t i = pos; i < t.size(); ++i) {
      if (!is_digit(t[i])) return RuntimeValue{};
    }
    // from_chars takes a leading '-' but not '+'.
    const char* first = t.data() + (t[0] == '+' ? 1 : 0);
    int64_t out = 0;
    auto [end, ec] = std::from_chars(first, t.data() + t.size(), out);
    if (ec != std::errc() || end != t.data() + t.size()) return RuntimeValue{};
    return RuntimeValue{out};
  }
  return RuntimeValue{};
}

// A decimal float: sign? (digits [. digits*] | . digits) ([eE] sign? digits)?,
// or inf, infinity, nan in any case with an optional sign.
bool is_float_text(std::string_view t) {
  size_t p = 0;
  if (p < t.size() && (t[p] == '+' || t[p] == '-')) ++p;
  std::string word = ascii_lower(t.substr(p));
  if (word == "inf" || word == "infinity" || word == "nan") return true;
  size_t int_digits = 0, frac_digits = 0;
  while (p < t.size() && is_digit(t[p])) ++p, ++int_digits;
  if (p < t.size() && t[p] == '.') {
    ++p;
    while (p < t.size() && is_digit(t[p])) ++p, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return false;
  if (p < t.size() && (t[p] == 'e' || t[p] == 'E')) {
    ++p;
    if (p < t.size() && (t[p] == '+' || t[p] == '-')) ++p;
    size_t exp_digits = 0;
    while (p < t.size() && is_digit(t[p])) ++p, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return p == t.size();
}

EvalResult fn_tofloat(Call& call) {
  VELKOR_ONE_ARG(call);
  const RuntimeValue& v = call.args[0];
  if (const auto* i = v.get_if<int64_t>()) return RuntimeValue{static_cast<double>(*i)};
  if (const auto* d = v.get_if<double>()) return RuntimeValue{*d};
  if (const auto* s = v.get_if<std::string>()) {
    std::string t(trim_white_space(*s, true, true));
    if (!is_float_text(t)) return RuntimeValue{};
    // strtod reads every accepted form (nan and inf words included) in the
    // C locale that the library never changes.
    return RuntimeValue{std::strtod(t.c_str(), nullptr)};
  }
  return RuntimeValue{};
}

EvalResult fn_toboolean(Call& call) {
  VELKOR_ONE_ARG(call);
  const RuntimeValue& v = call.args[0];
  if (const auto* b = v.get_if<bool>()) return RuntimeValue{*b};
  if (const auto* i = v.get_if<int64_t>()) {
    if (*i == 0) return RuntimeValue{false};
    if (*i == 1) return RuntimeValue{true};
    return RuntimeValue{};
  }
  if (const auto* s = v.get_if<std::string>()) {
    std::string t = ascii_lower(trim_white_space(*s, true, true));
    if (t == "true") return RuntimeValue{true};
    if (t == "false") return RuntimeValue{false};
  }
  return RuntimeValue{};
}

}  // namespace

std::vector<FunctionEntry> conversion_functions() {
  return {{"tostring", fn_tostring},
          {"tointeger", fn_tointeger},
          {"tofloat", fn_tofloat},
          {"toboolean", fn_toboolean}};
}

}  // namespace velkor::query::functions
