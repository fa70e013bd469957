/*
 * Decides a comparison between a node's property and a fixed value without running the evaluator
 * for each node. `of` recognises the shape, evaluates the fixed side once and keeps it with the
 * operator and the side the property stood on. `passes` and `passes_words` then only read that
 * state, for one value or for an array of rows. Order tests of numbers against a number run in
 * typed loops, while the remaining cases go through `passes`, which settles nulls and equality.
 */
#include "query/exec/walker/property_comparison.h"

#include <bit>

#include "query/exec/value_semantics.h"
#include "query/exec/walker/node_property_reads.h"
#include "query/exec/walker/run.h"

namespace velkor::query::walker {
namespace {

// `passes` and `order_loop` treat an operator they don't name as >=, so `of` must turn away
// everything but these six.
bool comparison(BinaryOp op) {
  switch (op) {
    case BinaryOp::kEq:
    case BinaryOp::kNotEq:
    case BinaryOp::kLt:
    case BinaryOp::kGt:
    case BinaryOp::kLe:
    case BinaryOp::kGe: return true;
    default: return false;
  }
}

// Reads no binding and gives the same value on every row.
bool constant(const Expr& expr, const std::string& variable) {
  std::vector<std::string> names;
  // `of` evaluates the expression once for all rows, so one that reads the clock or randomness is
  // refused although it reads no binding.
  return reads_plain_properties(expr, variable, names) && names.empty() && !reads_clock(expr) &&
         !reads_randomness(expr);
}

// Each row's test of `op` between its value x and the constant c, as
// order_values decides it: `value_of` gives x in the type both are compared
// in (int64 against an int64, else doubles, where NaN is unordered and so
// fails every order test).
template <class T, class ValueOf>
void order_loop(BinaryOp op, bool property_left, T c, const uint8_t* present, size_t n, uint8_t* out,
                ValueOf value_of) {
  auto run = [&](auto test) {
    // An absent value gives 0 before `value_of` is called, so its word is not interpreted.
    for (size_t row = 0; row < n; ++row) out[row] = static_cast<uint8_t>(present[row] != 0 && test(value_of(row)));
  };
  // With the constant on the left, `c < x` is `x > c`.
  BinaryOp mine = op;
  // For example `10 <= n.age` arrives as kLe with the property on the right and becomes kGe: age
  // 12 is tested as 12 >= 10 and passes.
  if (!property_left) {
    if (op == BinaryOp::kLt) mine = BinaryOp::kGt;
    else if (op == BinaryOp::kGt) mine = BinaryOp::kLt;
    else if (op == BinaryOp::kLe) mine = BinaryOp::kGe;
    else if (op == BinaryOp::kGe) mine = BinaryOp::kLe;
  }
  switch (mine) {
    case BinaryOp::kLt: run([c](T x) { return x < c; }); break;
    case BinaryOp::kGt: run([c](T x) { return x > c; }); break;
    case BinaryOp::kLe: run([c](T x) { return x <= c; }); break;
    default: run([c](T x) { return x >= c; }); break;
  }
}

}  // namespace

void PropertyComparison::passes_words(bool floats, const uint64_t* words, const uint8_t* present, size_t n,
                                      uint8_t* out) const {
  const auto* int_other = other_.get_if<int64_t>();
  const auto* float_other = other_.get_if<double>();
  const bool ordering = op_ != BinaryOp::kEq && op_ != BinaryOp::kNotEq;
  // Integers stay integers here, as doubles would round large ones: 2^53 + 1 > 2^53 holds in int64
  // but fails once both become 2^53.
  if (ordering && !floats && int_other != nullptr) {
    order_loop<int64_t>(op_, property_left_, *int_other, present, n, out,
                        [words](size_t row) { return static_cast<int64_t>(words[row]); });
    return;
  }
  if (ordering && (int_other != nullptr || float_other != nullptr)) {
    const double c = int_other != nullptr ? static_cast<double>(*int_other) : *float_other;
    if (floats) {
      order_loop<double>(op_, property_left_, c, present, n, out,
                         [words](size_t row) { return std::bit_cast<double>(words[row]); });
    } else {
      // The word goes back to int64 before it becomes a double; converted directly, a stored -1
      // would turn into about 1.8e19.
      order_loop<double>(op_, property_left_, c, present, n, out,
                         [words](size_t row) { return static_cast<double>(static_cast<int64_t>(words[row])); });
    }
    return;
  }
  // Reached by = and <>, and by order tests against a constant that is not a number.
  for (size_t row = 0; row < n; ++row) {
    if (present[row] == 0) {
      out[row] = passes(nullptr) ? 1 : 0;
      continue;
    }
    const core::PropertyValue value = floats ? core::PropertyValue(std::bit_cast<double>(words[row]))
                                             : core::PropertyValue(static_cast<int64_t>(words[row]));
    out[row] = passes(&value) ? 1 : 0;
  }
}

std::optional<PropertyComparison> PropertyComparison::of(const Expr& predicate, const std::string& variable,
                                                         EvalContext& ctx) {
  const auto* binary = predicate.as<BinaryExpr>();
  if (binary == nullptr || !comparison(binary->op)) return std::nullopt;
  PropertyComparison out;
  out.op_ = binary->op;
  const Expr* other = nullptr;
  if (plain_property(*binary->left, variable) && constant(*binary->right, variable)) {
    other = &*binary->right;
  } else if (plain_property(*binary->right, variable) && constant(*binary->left, variable)) {
    out.property_left_ = false;
    other = &*binary->left;
  } else {
    return std::nullopt;
  }
  // An empty row is enough, since `constant` admitted only an expression that reads no binding.
  auto value = evaluate(*other, Row(), ctx);
  if (!value.ok()) return std::nullopt;
  out.other_ = std::move(value).value();
  return out;
}

bool PropertyComparison::passes(const core::PropertyValue* value) const {
  // Null on either side makes every comparison null.
  if (value == nullptr || other_.is_null()) return false;
  const core::RuntimeValue mine = runtime_from_property(*value);
  const core::RuntimeValue& l = property_left_ ? mine : other_;
  const core::RuntimeValue& r = property_left_ ? other_ : mine;
  if (l.is_null() || r.is_null()) return false;
  if (op_ == BinaryOp::kEq || op_ == BinaryOp::kNotEq) {
    // An undecided equality fails both = and <>, so neither is simply the negation of the other.
    std::optional<bool> equal = equality_truth(l, r);
    return equal.has_value() && (op_ == BinaryOp::kEq ? *equal : !*equal);
  }
  // An outcome other than less, equal or greater fails all four order tests below.
  const ValueOrder o = order_values(l, r);
  switch (op_) {
    case BinaryOp::kLt: return o == ValueOrder::kLess;
    case BinaryOp::kGt: return o == ValueOrder::kGreater;
    case BinaryOp::kLe: return o == ValueOrder::kLess || o == ValueOrder::kEqual;
    default: return o == ValueOrder::kGreater || o == ValueOrder::kEqual;
  }
}

}  // namespace velkor::query::walker
