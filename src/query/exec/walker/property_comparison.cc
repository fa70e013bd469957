#include "query/exec/walker/property_comparison.h"

#include "query/exec/value_semantics.h"
#include "query/exec/walker/node_property_reads.h"
#include "query/exec/walker/run.h"

namespace velkor::query::walker {
namespace {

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
  return reads_plain_properties(expr, variable, names) && names.empty() && !reads_clock(expr) &&
         !reads_randomness(expr);
}

}  // namespace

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
    std::optional<bool> equal = equality_truth(l, r);
    return equal.has_value() && (op_ == BinaryOp::kEq ? *equal : !*equal);
  }
  const ValueOrder o = order_values(l, r);
  switch (op_) {
    case BinaryOp::kLt: return o == ValueOrder::kLess;
    case BinaryOp::kGt: return o == ValueOrder::kGreater;
    case BinaryOp::kLe: return o == ValueOrder::kLess || o == ValueOrder::kEqual;
    default: return o == ValueOrder::kGreater || o == ValueOrder::kEqual;
  }
}

}  // namespace velkor::query::walker
