/*
 * Estimates what share of rows a predicate lets through by walking its expression tree. AND, OR,
 * XOR and NOT combine the estimates of their operands. A comparison between a variable's property
 * and a literal is looked up in the label statistics held by the context and passed to
 * comparison_selectivity. Where the shape is not recognised or the figures are absent, fixed
 * constants stand in. Nothing is cached or modified, so a result depends only on the expression
 * and the context.
 */
#include "query/cost/selectivity.h"

#include <algorithm>
#include <cctype>
#include <utility>

namespace velkor::query::cost {
namespace {

// Used when no statistics apply. Equality and inequality add up to 1, as they do in
// comparison_selectivity; the other operators share one guess.
double default_comparison(BinaryOp op) {
  switch (op) {
    case BinaryOp::kEq: return 0.1;
    case BinaryOp::kNotEq: return 0.9;
    default: return 0.33;
  }
}

// Maps a recorded bound to a number so that ranges can be interpolated. Text and binary bounds
// have no such mapping and give nullopt, which sends a range comparison to its 0.33 default.
std::optional<double> scalar_number(const storage::StatScalar& s) {
  using T = storage::StatScalar::Type;
  switch (s.type) {
    case T::kBool: return s.flag ? 1.0 : 0.0;
    case T::kInt32:
    // The value is narrowed to 32 bits before widening to double, the same reading that
    // stat_scalar_less uses when it picks the bounds.
    case T::kDate32: return static_cast<double>(static_cast<int32_t>(s.integer));
    case T::kInt64:
    case T::kTimestampMicrosUtc: return static_cast<double>(s.integer);
    case T::kFloat32:
    case T::kFloat64: return s.real;
    default: return std::nullopt;
  }
}

std::optional<double> literal_number(const Literal& literal) {
  switch (literal.kind) {
    case LiteralKind::kBool: return literal.boolean ? 1.0 : 0.0;
    case LiteralKind::kInteger: return static_cast<double>(literal.integer);
    case LiteralKind::kFloat: return literal.number;
    default: return std::nullopt;
  }
}

// Compares only the first part of the call's name. The call's letters are lowered but those of
// `wanted` are not, so `wanted` must be passed in lower case or it cannot match.
bool name_is(const FunctionCallExpr& call, std::string_view wanted) {
  if (call.name.empty()) return false;
  const std::string& first = call.name.front().text;
  if (first.size() != wanted.size()) return false;
  for (size_t i = 0; i < first.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(first[i])) != wanted[i]) return false;
  }
  return true;
}

// Share of nulls for a property of a variable: 20 nulls and 80 non-nulls give 0.2. Other operands,
// unknown properties and properties with no counted values give 0.05.
double null_fraction(const Expr& operand, const SelectivityContext& context) {
  if (const auto* access = operand.as<PropertyExpr>()) {
    if (const auto* var = access->base->as<VariableExpr>()) {
      if (const PropertyStatistics* stats = lookup_property_statistics(context, var->name.text, access->key.text)) {
        uint64_t total = stats->null_count + stats->non_null_count;
        if (total != 0) return static_cast<double>(stats->null_count) / static_cast<double>(total);
      }
    }
  }
  return 0.05;
}

}  // namespace

// Tests one operand order only, so a caller that accepts `5 < v.p` as well has to call again with
// the operands swapped. The names and the literal are copied into the tuple.
std::optional<std::tuple<std::string, std::string, Literal>> match_property_literal(const Expr& first,
                                                                                   const Expr& second) {
  const auto* access = first.as<PropertyExpr>();
  if (access == nullptr) return std::nullopt;
  const auto* var = access->base->as<VariableExpr>();
  const auto* literal = second.as<LiteralExpr>();
  if (var == nullptr || literal == nullptr) return std::nullopt;
  return std::make_tuple(var->name.text, access->key.text, literal->value);
}

// The pointer refers into the label's property map and is valid only while those statistics live.
// A variable mapped to a null label is treated like an unknown one.
const PropertyStatistics* lookup_property_statistics(const SelectivityContext& context, const std::string& variable,
                                                     const std::string& key) {
  auto label = context.variable_labels.find(variable);
  if (label == context.variable_labels.end() || label->second == nullptr) return nullptr;
  auto property = label->second->properties.find(key);
  return property == label->second->properties.end() ? nullptr : &property->second;
}

double comparison_selectivity(BinaryOp op, const PropertyStatistics& statistics, const Literal& literal) {
  if (literal.kind == LiteralKind::kNull) return default_comparison(op);
  // Assumes that values are spread evenly: 50 distinct values give 0.02. An absent or zero
  // estimate gives 0.1, which also avoids dividing by zero.
  auto equality = [&] {
    if (statistics.ndv && *statistics.ndv != 0) return 1.0 / static_cast<double>(*statistics.ndv);
    return 0.1;
  };
  switch (op) {
    case BinaryOp::kEq: return equality();
    case BinaryOp::kNotEq: return 1.0 - equality();
    case BinaryOp::kLt:
    case BinaryOp::kLe:
    case BinaryOp::kGt:
    case BinaryOp::kGe: {
      if (!statistics.min || !statistics.max) return 0.33;
      std::optional<double> lo = scalar_number(*statistics.min);
      std::optional<double> hi = scalar_number(*statistics.max);
      std::optional<double> x = literal_number(literal);
      if (!lo || !hi || !x) return 0.33;
      bool below = op == BinaryOp::kLt || op == BinaryOp::kLe;
      // With no width between the bounds the division below is impossible, so the answer is all or
      // nothing: with both bounds at 5, `p <= 9` gives 1.0 and `p <= 3` gives 0.0.
      if (*lo >= *hi) {
        if (below) return *hi <= *x ? 1.0 : 0.0;
        return *x <= *lo ? 1.0 : 0.0;
      }
      // Position of the literal between the bounds, taking values as evenly spread. With bounds 0
      // and 200 and literal 50, g is 0.25, so `<` gives 0.25 and `>` gives 0.75. Strict and
      // inclusive operators get the same figure.
      double g = (*x - *lo) / (*hi - *lo);
      // A literal outside the bounds is pulled back to the nearer end. A NaN fails both tests and
      // passes through.
      if (g < 0) g = 0;
      if (g > 1) g = 1;
      return below ? g : 1.0 - g;
    }
    default: return 0.5;
  }
}

double predicate_selectivity(const Expr& predicate, const SelectivityContext& context) {
  switch (predicate.kind()) {
    case ExprKind::kLiteral: {
      const Literal& literal = predicate.as<LiteralExpr>()->value;
      if (literal.kind == LiteralKind::kBool) return literal.boolean ? 1.0 : 0.0;
      // A null predicate is not true for any row, so nothing passes.
      if (literal.kind == LiteralKind::kNull) return 0.0;
      return 0.5;
    }
    case ExprKind::kUnary: {
      const auto& unary = *predicate.as<UnaryExpr>();
      if (unary.op == UnaryOp::kNot) return 1.0 - predicate_selectivity(*unary.operand, context);
      return 0.5;
    }
    case ExprKind::kBinary: {
      const auto& binary = *predicate.as<BinaryExpr>();
      // Operands are treated as independent. With l = 0.5 and r = 0.2, AND gives 0.1, OR gives 0.6
      // and XOR gives 0.5.
      if (binary.op == BinaryOp::kAnd || binary.op == BinaryOp::kOr || binary.op == BinaryOp::kXor) {
        double l = predicate_selectivity(*binary.left, context);
        double r = predicate_selectivity(*binary.right, context);
        if (binary.op == BinaryOp::kAnd) return l * r;
        if (binary.op == BinaryOp::kOr) return l + r - l * r;
        return l + r - 2 * l * r;
      }
      if (!is_comparison(binary.op)) return 0.5;
      if (auto m = match_property_literal(*binary.left, *binary.right)) {
        if (const PropertyStatistics* stats = lookup_property_statistics(context, std::get<0>(*m), std::get<1>(*m))) {
          return comparison_selectivity(binary.op, *stats, std::get<2>(*m));
        }
      }
      // The literal is on the left here. comparison_selectivity expects the property on the left,
      // so the operator is mirrored: `5 < v.p` is estimated as `v.p > 5`.
      if (auto m = match_property_literal(*binary.right, *binary.left)) {
        if (const PropertyStatistics* stats = lookup_property_statistics(context, std::get<0>(*m), std::get<1>(*m))) {
          return comparison_selectivity(mirrored_comparison(binary.op), *stats, std::get<2>(*m));
        }
      }
      // An equality with a value known only when the statement runs (a
      // parameter): one value of the property's distinct ones.
      if (binary.op == BinaryOp::kEq) {
        // Tries both operand orders, the first element of each pair being the candidate property
        // and the second the candidate parameter.
        for (const auto& [property, value] : {std::pair{binary.left.operator->(), binary.right.operator->()},
                                              std::pair{binary.right.operator->(), binary.left.operator->()}}) {
          const auto* access = property->as<PropertyExpr>();
          const auto* var = access != nullptr ? access->base->as<VariableExpr>() : nullptr;
          if (var == nullptr || value->as<ParameterExpr>() == nullptr) continue;
          const PropertyStatistics* stats = lookup_property_statistics(context, var->name.text, access->key.text);
          if (stats != nullptr && stats->ndv && *stats->ndv != 0) return 1.0 / static_cast<double>(*stats->ndv);
        }
      }
      return default_comparison(binary.op);
    }
    case ExprKind::kIn: {
      const auto& in = *predicate.as<InExpr>();
      const auto* list = in.list->as<ListExpr>();
      // Only a list written out in the query has a known length; anything else gets the neutral
      // 0.5.
      if (list == nullptr) return 0.5;
      double n = static_cast<double>(list->items.size());
      if (const auto* access = in.element->as<PropertyExpr>()) {
        if (const auto* var = access->base->as<VariableExpr>()) {
          const PropertyStatistics* stats = lookup_property_statistics(context, var->name.text, access->key.text);
          if (stats != nullptr && stats->ndv && *stats->ndv != 0) {
            // Each item is taken to match one distinct value: 3 items against 12 distinct values
            // give 0.25. The cap matters when the list is longer than the distinct count, and an
            // empty list gives 0.
            return std::min(n / static_cast<double>(*stats->ndv), 1.0);
          }
        }
      }
      // Without a distinct count each item is worth 0.1, the equality default, so ten or more
      // items reach 1.0.
      return std::min(0.1 * n, 1.0);
    }
    case ExprKind::kStringMatch:
      return 0.1;
    case ExprKind::kIsNull: {
      const auto& test = *predicate.as<IsNullExpr>();
      double fraction = null_fraction(*test.operand, context);
      return test.negated ? 1.0 - fraction : fraction;
    }
    case ExprKind::kFunctionCall: {
      const auto& call = *predicate.as<FunctionCallExpr>();
      // Two steps of a pattern seldom bind one relationship: the uniqueness
      // test keeps nearly every row (and its negation, a relationship bound
      // again by a later clause, nearly none).
      if (name_is(call, "__distinct_relationships")) return 0.99;
      if (!name_is(call, "__label_eq")) return 0.5;
      // From here a label test that cannot be resolved returns 1.0, meaning it is assumed to
      // filter out nothing.
      if (call.args.size() < 2) return 1.0;
      const auto* label = call.args[1].as<LiteralExpr>();
      if (label == nullptr || label->value.kind != LiteralKind::kString) return 1.0;
      if (context.statistics == nullptr || context.statistics->total_nodes == 0) return 1.0;
      auto found = context.statistics->labels.find(label->value.text);
      if (found == context.statistics->labels.end()) return 1.0;
      // The label's share of all nodes: 200 of 1000 gives 0.2. The zero total was ruled out above.
      return static_cast<double>(found->second.node_count) / static_cast<double>(context.statistics->total_nodes);
    }
    default:
      return 0.5;
  }
}

}  // namespace velkor::query::cost
