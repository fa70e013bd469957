// File: query/exec/batch/range_values.h
//
// The values of one source's relationships (a value of each relationship
// and its target) kept sorted, to count those that stand to a value as a
// comparison asks by a binary search instead of a pass over them. The
// comparison is Cypher's: a Null on either side holds for none, Integers
// and Floats compare by value, Strings with Strings (bytes), every other
// pair not at all. Values of one kind are searched: Integers, Floats
// (Integers among them converted when each is exact as a Float), or
// Strings; any other mix (Booleans, dates, lists, a NaN, Strings beside
// numbers) is kept as it is and compared value by value.
//
// Internal to the executor (the counting Expand's folds, row_folds.h).
// Thread safety: one run, one thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/runtime_value.h"
#include "query/exec/batch/vector.h"
#include "query/parser/expr.h"

namespace velkor::query::batch {

class RangeValues {
 public:
  // Adds row `i` of `v` (nothing when it is null).
  void add(const Vec& v, uint32_t i);
  // Sorts what was added; no add after.
  void seal();
  // How many values `x` make `x op bound` true (op one of < <= > >=).
  // REQUIRES: sealed.
  uint64_t count(BinaryOp op, const core::RuntimeValue& bound) const;
  // The memory held, roughly.
  size_t bytes() const;

 private:
  enum class Kind : uint8_t { kEmpty, kInts, kFloats, kStrings, kMixed };
  uint64_t count_ints(BinaryOp op, const core::RuntimeValue& bound) const;
  uint64_t count_floats(BinaryOp op, double bound) const;
  uint64_t count_strings(BinaryOp op, const std::string& bound) const;
  uint64_t count_mixed(BinaryOp op, const core::RuntimeValue& bound) const;

  Kind kind_ = Kind::kEmpty;
  std::vector<int64_t> ints_;
  std::vector<double> floats_;
  std::vector<std::string> strings_;
  std::vector<core::RuntimeValue> mixed_;  // values of other kinds, until sealed
};

}  // namespace velkor::query::batch
