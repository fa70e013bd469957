// File: query/exec/arith.h
//
// Checked Integer arithmetic shared by the evaluator, the functions and the
// aggregates (sum, avg): an overflow is an error, never a wrapped value.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "query/exec/exec_error.h"

namespace velkor::query {

inline std::optional<int64_t> checked_add(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}
inline std::optional<int64_t> checked_sub(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_sub_overflow(a, b, &r)) return std::nullopt;
  return r;
}
inline std::optional<int64_t> checked_mul(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}

// "integer overflow in `{op}`", e.g. op "+", "abs", "sum".
EvalError integer_overflow_error(std::string_view op, const Span& span);

}  // namespace velkor::query
