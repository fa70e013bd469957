// File: query/exec/functions/math_functions.cc
//
// abs, ceil, floor, round, sqrt, sign: Integer and Float arguments, Null for
// every other kind. abs of the smallest Integer is an overflow error.
#include <cmath>

#include "query/exec/arith.h"
#include "query/exec/functions/function_support.h"

namespace velkor::query::functions {

using core::RuntimeValue;

namespace {

// Applies `f` to a Float, or to an Integer widened to Float.
template <class F>
EvalResult float_fn(Call& call, F f) {
  VELKOR_ONE_ARG(call);
  const RuntimeValue& v = call.args[0];
  if (const auto* i = v.get_if<int64_t>()) return RuntimeValue{f(static_cast<double>(*i))};
  if (const auto* d = v.get_if<double>()) return RuntimeValue{f(*d)};
  return RuntimeValue{};
}

EvalResult fn_abs(Call& call) {
  VELKOR_ONE_ARG(call);
  const RuntimeValue& v = call.args[0];
  if (const auto* i = v.get_if<int64_t>()) {
    if (*i >= 0) return RuntimeValue{*i};
    auto neg = checked_sub(0, *i);
    if (!neg) return core::Err(integer_overflow_error("abs", call.span));
    return RuntimeValue{*neg};
  }
  if (const auto* d = v.get_if<double>()) return RuntimeValue{std::fabs(*d)};
  return RuntimeValue{};
}

EvalResult fn_ceil(Call& call) { return float_fn(call, [](double x) { return std::ceil(x); }); }
EvalResult fn_floor(Call& call) { return float_fn(call, [](double x) { return std::floor(x); }); }
// std::round rounds halves away from zero.
EvalResult fn_round(Call& call) { return float_fn(call, [](double x) { return std::round(x); }); }
EvalResult fn_sqrt(Call& call) { return float_fn(call, [](double x) { return std::sqrt(x); }); }

EvalResult fn_sign(Call& call) {
  VELKOR_ONE_ARG(call);
  const RuntimeValue& v = call.args[0];
  if (const auto* i = v.get_if<int64_t>()) return RuntimeValue{int64_t{(*i > 0) - (*i < 0)}};
  if (const auto* d = v.get_if<double>()) {
    if (*d < 0) return RuntimeValue{int64_t{-1}};
    if (*d > 0) return RuntimeValue{int64_t{1}};
    return RuntimeValue{int64_t{0}};
  }
  return RuntimeValue{};
}

}  // namespace

std::vector<FunctionEntry> math_functions() {
  return {{"abs", fn_abs},   {"ceil", fn_ceil}, {"floor", fn_floor},
          {"round", fn_round}, {"sqrt", fn_sqrt}, {"sign", fn_sign}};
}

}  // namespace velkor::query::functions
