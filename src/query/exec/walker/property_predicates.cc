/*
 * Turns single conditions of a filter into typed storage predicates, and tests property values
 * against them. A caller splits a conjunction with conjuncts and offers each part to
 * column_test_of or predicate_of. These give nullopt for whatever they cannot express exactly, and
 * that part must then go to the evaluator. The predicates made can be grouped in a
 * PropertyTestSet, which finds the distinct properties to read and builds one ValueTest for each
 * predicate. The tests refer to the predicates and do not copy them, so the predicates must stay
 * in place as long as the tests are used.
 */
#include "query/exec/walker/property_predicates.h"

#include <algorithm>

#include "query/exec/walker/node_property_reads.h"

namespace velkor::query::walker {
namespace {

using storage::PredicateScalar;
using storage::PropertyPredicate;

// The value of a parameter or literal operand; none for any other
// expression (or a parameter not given, which the general path reports).
std::optional<core::RuntimeValue> constant_operand(const Walker& w, const Expr& expr) {
  if (const auto* parameter = expr.as<ParameterExpr>()) {
    auto it = w.params().find(parameter->name);
    if (it == w.params().end()) return std::nullopt;
    // A parameter given as null does come back here as a value; scalar_of refuses it afterwards,
    // so it ends with the evaluator just as a null literal does.
    return it->second;
  }
  if (const auto* literal = expr.as<LiteralExpr>()) {
    const Literal& v = literal->value;
    switch (v.kind) {
      case LiteralKind::kInteger: return core::RuntimeValue(v.integer);
      case LiteralKind::kFloat: return core::RuntimeValue(v.number);
      case LiteralKind::kString: return core::RuntimeValue(v.text);
      case LiteralKind::kBool: return core::RuntimeValue(v.boolean);
      case LiteralKind::kNull: return std::nullopt;
    }
  }
  return std::nullopt;
}

// A value as the predicates' typed constant: integers, floats and texts,
// and booleans where only equality is asked.
std::optional<PredicateScalar> scalar_of(const core::RuntimeValue& value, bool ordered) {
  // The number's own type is kept: 3 becomes an int64 constant and 3.0 a float64 one, with no
  // conversion between them.
  if (const auto* i = value.get_if<int64_t>()) return PredicateScalar::int64(*i);
  if (const auto* f = value.get_if<double>()) return PredicateScalar::float64(*f);
  if (const auto* s = value.get_if<std::string>()) return PredicateScalar::utf8(*s);
  // With `ordered` set a boolean is refused, so `v.p = true` becomes a predicate while `v.p <
  // true` is left to the evaluator.
  if (const auto* b = value.get_if<bool>(); b != nullptr && !ordered) return PredicateScalar::boolean(*b);
  return std::nullopt;
}

// `flipped` says that the property stood on the right, so the direction is mirrored: `3 < v.p`
// becomes `v.p > 3`. Both `=` and `<>` give kEq, and the caller has to carry the negation itself.
std::optional<PropertyPredicate::Op> comparison_op(BinaryOp op, bool flipped) {
  switch (op) {
    case BinaryOp::kEq:
    case BinaryOp::kNotEq: return PropertyPredicate::Op::kEq;
    case BinaryOp::kLt: return flipped ? PropertyPredicate::Op::kGt : PropertyPredicate::Op::kLt;
    case BinaryOp::kLe: return flipped ? PropertyPredicate::Op::kGe : PropertyPredicate::Op::kLe;
    case BinaryOp::kGt: return flipped ? PropertyPredicate::Op::kLt : PropertyPredicate::Op::kGt;
    case BinaryOp::kGe: return flipped ? PropertyPredicate::Op::kLe : PropertyPredicate::Op::kGe;
    default: return std::nullopt;
  }
}

}  // namespace

// Walks the left side before the right, so the parts keep their written order: `(a AND b) AND (c
// OR d)` gives a, b and `c OR d`. The pointers lead into `expr`, which must outlive `out`.
void conjuncts(const Expr& expr, std::vector<const Expr*>& out) {
  if (const auto* binary = expr.as<BinaryExpr>(); binary != nullptr && binary->op == BinaryOp::kAnd) {
    conjuncts(*binary->left, out);
    conjuncts(*binary->right, out);
    return;
  }
  out.push_back(&expr);
}

std::optional<storage::ColumnTest> column_test_of(const Walker& w, const Expr& expr, const std::string& variable) {
  if (const auto* in = expr.as<InExpr>()) {
    std::optional<std::string> property = plain_property(*in->element, variable);
    if (!property) return std::nullopt;
    std::optional<core::RuntimeValue> list = constant_operand(w, *in->list);
    if (!list) return std::nullopt;
    const auto* items = list->get_if<core::RuntimeList>();
    if (items == nullptr) return std::nullopt;
    std::vector<PredicateScalar> values;
    for (const core::RuntimeValue& item : *items) {
      std::optional<PredicateScalar> scalar = scalar_of(item, false);
      // One item that is no scalar, a null included, refuses the whole list: leaving it out would
      // change what IN answers when nothing matches.
      if (!scalar) return std::nullopt;
      values.push_back(std::move(*scalar));
    }
    return storage::ColumnTest{PropertyPredicate::in(std::move(*property), std::move(values)), false};
  }
  if (const auto* is_null = expr.as<IsNullExpr>()) {
    std::optional<std::string> property = plain_property(*is_null->operand, variable);
    if (!property) return std::nullopt;
    return storage::ColumnTest{is_null->negated ? PropertyPredicate::is_not_null(std::move(*property))
                                                : PropertyPredicate::is_null(std::move(*property)),
                               false};
  }
  const auto* binary = expr.as<BinaryExpr>();
  if (binary == nullptr) return std::nullopt;
  bool flipped = false;
  std::optional<std::string> property = plain_property(*binary->left, variable);
  const Expr* other = binary->right.operator->();
  // The left side is tried first. For `v.a = v.b` it takes `a`, and constant_operand then refuses
  // `v.b`, so a comparison of two properties goes to the evaluator.
  if (!property) {
    property = plain_property(*binary->right, variable);
    other = binary->left.operator->();
    flipped = true;
  }
  if (!property) return std::nullopt;
  std::optional<PropertyPredicate::Op> op = comparison_op(binary->op, flipped);
  if (!op) return std::nullopt;
  std::optional<core::RuntimeValue> value = constant_operand(w, *other);
  if (!value) return std::nullopt;
  // Everything but equality counts as ordered here; `<>` has already become kEq, so it may take a
  // boolean too.
  std::optional<PredicateScalar> scalar = scalar_of(*value, *op != PropertyPredicate::Op::kEq);
  if (!scalar) return std::nullopt;
  return storage::ColumnTest{PropertyPredicate::compare(*op, std::move(*property), std::move(*scalar)),
                             binary->op == BinaryOp::kNotEq};
}

std::optional<PropertyPredicate> predicate_of(const Walker& w, const Expr& expr, const std::string& variable) {
  std::optional<storage::ColumnTest> test = column_test_of(w, expr, variable);
  // Partner values are tested by plain predicates: no `<>`, no null tests.
  if (!test || test->not_equal || test->predicate.op == PropertyPredicate::Op::kIsNull ||
      test->predicate.op == PropertyPredicate::Op::kIsNotNull) {
    return std::nullopt;
  }
  return std::move(test->predicate);
}

ValueTest::ValueTest(const PropertyPredicate& predicate) : predicate_(predicate) {
  // The hash set is built only for a list of texts. An empty list, or one with a single value of
  // another kind, leaves `texts_` unset and passes() on the general test.
  if (predicate.op != PropertyPredicate::Op::kIn || predicate.values.empty()) return;
  for (const PredicateScalar& value : predicate.values) {
    if (value.kind != PredicateScalar::Kind::kUtf8) return;
  }
  texts_.emplace();
  // The set holds views of the predicate's own strings, so that no text is copied. Changing or
  // destroying the predicate would leave them dangling.
  for (const PredicateScalar& value : predicate.values) texts_->insert(value.s);
}

bool ValueTest::passes(const core::PropertyValue* value) const {
  if (!texts_) return storage::predicate_matches(predicate_, value);
  // A text equals only a text: any other stored value fails, as it fails
  // each comparison with a text.
  const auto* text = value == nullptr ? nullptr : value->get_if<std::string>();
  return text != nullptr && texts_->contains(*text);
}

PropertyTestSet::PropertyTestSet(std::vector<PropertyPredicate> given) : predicates(std::move(given)) {
  for (const PropertyPredicate& predicate : predicates) {
    auto it = std::find(names.begin(), names.end(), predicate.property);
    // For a new property `it` is the end, so the index equals the current size, which is the slot
    // the name takes next. Properties age, city, age give names age, city and tested 0, 1, 0. The
    // index is taken before push_back, which may invalidate `it`.
    tested.push_back(static_cast<size_t>(it - names.begin()));
    if (it == names.end()) names.push_back(predicate.property);
  }
  tests.reserve(predicates.size());
  // The tests are built once `predicates` has its final content, since each keeps a reference to
  // an element of it.
  for (const PropertyPredicate& predicate : predicates) tests.emplace_back(predicate);
}

}  // namespace velkor::query::walker
