// A Filter of the fused scan operators that compares one plain property of
// the scanned node with an expression reading no binding (a literal, a
// parameter, arithmetic over them): `n.score > $x`, `10 <= n.age`. The
// other side is evaluated once, and each value of the property is then
// decided by the comparison the evaluator applies (equality_truth,
// order_values), without evaluating the predicate against a node per value:
// over a column of distinct values that evaluation was most of a scan.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "core/property_value.h"
#include "core/runtime_value.h"
#include "query/exec/expr_eval.h"
#include "query/parser/expr.h"

namespace velkor::query::walker {

class PropertyComparison {
 public:
  // The comparison `predicate` makes, when it has that shape and its other
  // side evaluates without failing; none otherwise (the caller evaluates
  // the predicate, which then meets any failure in row order).
  static std::optional<PropertyComparison> of(const Expr& predicate, const std::string& variable,
                                              EvalContext& ctx);

  // Whether the predicate is true for a node whose property is `value`
  // (null: the node holds none, which makes the comparison null).
  bool passes(const core::PropertyValue* value) const;

  // passes() for each of `n` rows of a typed array (`floats`: the words
  // hold doubles' bits, else int64 values; present 0: no value), into
  // out[row] as 0 or 1. Numbers against a number are decided in a loop
  // over the words, by the rules the evaluator applies; anything else per
  // row through passes().
  void passes_words(bool floats, const uint64_t* words, const uint8_t* present, size_t n, uint8_t* out) const;

 private:
  BinaryOp op_ = BinaryOp::kEq;
  bool property_left_ = true;
  core::RuntimeValue other_;
};

}  // namespace velkor::query::walker
