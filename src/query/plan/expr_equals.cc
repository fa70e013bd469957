/*
 * Compares two syntax trees field by field, recursing until a difference turns up. expr_equals
 * checks the variant alternative and the span, then dispatches to the node_equals overload for
 * that node type. Those overloads compare plain fields directly and hand children to the eq
 * overloads, which unwrap boxes, optionals and lists and lead back to expr_equals for nested
 * expressions. Patterns take the same route through pattern_chain_equals and path_pattern_equals.
 * Nothing is modified or cached, so the calls need no particular order.
 */
#include "query/plan/expr_equals.h"

#include <cstring>

namespace velkor::query::plan {
namespace {

// Declared up front because the overloads call each other in a cycle, and because eq_list calls eq
// on a template type: ordinary lookup there finds only the overloads declared before the template.
bool eq(const Ident& a, const Ident& b);
bool eq(const Literal& a, const Literal& b);
bool eq(const Expr& a, const Expr& b);
bool eq(const Box<Expr>& a, const Box<Expr>& b);
bool eq(const std::optional<Box<Expr>>& a, const std::optional<Box<Expr>>& b);
bool eq(const std::optional<Ident>& a, const std::optional<Ident>& b);
bool eq(const MapEntry& a, const MapEntry& b);
bool eq(const RangeBound& a, const RangeBound& b);
bool eq(const PatternProperties& a, const PatternProperties& b);
bool eq(const NodePattern& a, const NodePattern& b);
bool eq(const RelationshipPattern& a, const RelationshipPattern& b);
bool eq(const PatternStep& a, const PatternStep& b);
bool eq(const PathPattern& a, const PathPattern& b);
bool eq(const CaseBranch& a, const CaseBranch& b);
bool eq(const MatchClause& a, const MatchClause& b);

bool eq(const Ident& a, const Ident& b) {
  // The span takes part, so the same name written at two places in a query is unequal.
  return a.text == b.text && a.span == b.span && a.quoted == b.quoted;
}

bool eq(const Literal& a, const Literal& b) {
  // Once the kinds agree, only the field that belongs to that kind is read; the others do not
  // influence the result.
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case LiteralKind::kInteger: return a.integer == b.integer;
    // Comparing bits instead of using == lets a NaN equal an identical NaN, which keeps a tree
    // equal to itself. The price is that 0.0 and -0.0 count as different.
    case LiteralKind::kFloat: return std::memcmp(&a.number, &b.number, sizeof(double)) == 0;
    case LiteralKind::kString: return a.text == b.text;
    case LiteralKind::kBool: return a.boolean == b.boolean;
    case LiteralKind::kNull: return true;
  }
  // Reached only if the kind holds a value outside the cases above.
  return false;
}

// Compares the boxed expressions, not the boxes, so separately allocated but identical trees are
// equal.
bool eq(const Box<Expr>& a, const Box<Expr>& b) { return expr_equals(*a, *b); }

bool eq(const std::optional<Box<Expr>>& a, const std::optional<Box<Expr>>& b) {
  if (a.has_value() != b.has_value()) return false;
  // Presence already matches here, so testing `a` covers both sides: two absent values are equal,
  // and two present ones are compared by content.
  return !a || expr_equals(**a, **b);
}

bool eq(const std::optional<Ident>& a, const std::optional<Ident>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || eq(*a, *b);
}

// Order matters: [a, b] and [b, a] differ. The size check comes first because the loop indexes
// both vectors by the length of `a`.
template <class T>
bool eq_list(const std::vector<T>& a, const std::vector<T>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!eq(a[i], b[i])) return false;
  }
  return true;
}

bool eq(const Expr& a, const Expr& b) { return expr_equals(a, b); }

bool eq(const MapEntry& a, const MapEntry& b) { return eq(a.key, b.key) && eq(a.value, b.value); }

// All three fields are compared whatever the kind, including one that the kind may not use.
bool eq(const RangeBound& a, const RangeBound& b) {
  return a.kind == b.kind && a.value == b.value && a.name == b.name;
}

bool eq(const PatternProperties& a, const PatternProperties& b) {
  return a.kind == b.kind && a.parameter == b.parameter && a.span == b.span &&
         eq_list(a.entries, b.entries);
}

bool eq(const NodePattern& a, const NodePattern& b) {
  return eq(a.variable, b.variable) && a.labels.any == b.labels.any &&
         eq_list(a.labels.labels, b.labels.labels) && eq(a.properties, b.properties) &&
         a.span == b.span;
}

bool eq(const RelationshipPattern& a, const RelationshipPattern& b) {
  // Settles presence before the bounds are read; the next test looks only at `a.range` and then
  // dereferences both.
  if (a.range.has_value() != b.range.has_value()) return false;
  if (a.range && !(eq(a.range->lower, b.range->lower) && eq(a.range->upper, b.range->upper))) {
    return false;
  }
  return eq(a.variable, b.variable) && eq_list(a.types, b.types) &&
         a.direction == b.direction && eq(a.properties, b.properties) && a.span == b.span;
}

bool eq(const PatternStep& a, const PatternStep& b) {
  return eq(a.relationship, b.relationship) && eq(a.node, b.node);
}

bool eq(const PathPattern& a, const PathPattern& b) { return path_pattern_equals(a, b); }

bool eq(const CaseBranch& a, const CaseBranch& b) { return eq(a.when, b.when) && eq(a.then, b.then); }

bool eq(const MatchClause& a, const MatchClause& b) {
  if (a.predicate.has_value() != b.predicate.has_value()) return false;
  // The predicate is an optional expression held without a box, so neither optional overload of eq
  // fits and the check is written out.
  if (a.predicate && !expr_equals(*a.predicate, *b.predicate)) return false;
  return a.optional == b.optional && a.span == b.span && eq_list(a.patterns, b.patterns);
}

// One overload for each node type that expr_equals can dispatch to. They leave out the
// expression's own span, which expr_equals has compared before the call.
bool node_equals(const LiteralExpr& a, const LiteralExpr& b) { return eq(a.value, b.value); }
bool node_equals(const VariableExpr& a, const VariableExpr& b) { return eq(a.name, b.name); }
bool node_equals(const ParameterExpr& a, const ParameterExpr& b) { return a.name == b.name; }
bool node_equals(const PropertyExpr& a, const PropertyExpr& b) {
  return eq(a.base, b.base) && eq(a.key, b.key);
}
bool node_equals(const IndexExpr& a, const IndexExpr& b) {
  return eq(a.base, b.base) && eq(a.index, b.index);
}
bool node_equals(const SliceExpr& a, const SliceExpr& b) {
  return eq(a.base, b.base) && eq(a.lower, b.lower) && eq(a.upper, b.upper);
}
bool node_equals(const UnaryExpr& a, const UnaryExpr& b) {
  return a.op == b.op && eq(a.operand, b.operand);
}
bool node_equals(const BinaryExpr& a, const BinaryExpr& b) {
  return a.op == b.op && eq(a.left, b.left) && eq(a.right, b.right);
}
bool node_equals(const InExpr& a, const InExpr& b) {
  return eq(a.element, b.element) && eq(a.list, b.list);
}
bool node_equals(const StringMatchExpr& a, const StringMatchExpr& b) {
  return a.op == b.op && eq(a.subject, b.subject) && eq(a.pattern, b.pattern);
}
bool node_equals(const IsNullExpr& a, const IsNullExpr& b) {
  return a.negated == b.negated && eq(a.operand, b.operand);
}
bool node_equals(const FunctionCallExpr& a, const FunctionCallExpr& b) {
  // The name is a list of identifiers, so each part is compared with its own span and quoting in
  // addition to the span of the whole name.
  return eq_list(a.name, b.name) && a.name_span == b.name_span && a.distinct == b.distinct &&
         eq_list(a.args, b.args);
}
bool node_equals(const CaseExpr& a, const CaseExpr& b) {
  return eq(a.subject, b.subject) && eq_list(a.branches, b.branches) &&
         eq(a.otherwise, b.otherwise);
}
bool node_equals(const ExistsPatternExpr& a, const ExistsPatternExpr& b) {
  return pattern_chain_equals(*a.chain, *b.chain);
}
bool node_equals(const ExistsSubqueryExpr& a, const ExistsSubqueryExpr& b) {
  return eq(*a.match, *b.match);
}
bool node_equals(const ListExpr& a, const ListExpr& b) { return eq_list(a.items, b.items); }
bool node_equals(const MapExpr& a, const MapExpr& b) { return eq_list(a.entries, b.entries); }
bool node_equals(const ListComprehensionExpr& a, const ListComprehensionExpr& b) {
  return eq(a.variable, b.variable) && eq(a.source, b.source) && eq(a.predicate, b.predicate) &&
         eq(a.projection, b.projection);
}
bool node_equals(const PatternComprehensionExpr& a, const PatternComprehensionExpr& b) {
  return pattern_chain_equals(*a.chain, *b.chain) && eq(a.predicate, b.predicate) &&
         eq(a.projection, b.projection);
}
bool node_equals(const QuantifierExpr& a, const QuantifierExpr& b) {
  return a.kind == b.kind && eq(a.variable, b.variable) && eq(a.list, b.list) &&
         eq(a.predicate, b.predicate);
}
// There is no content to compare; two stars differ only by span, and that is decided earlier.
bool node_equals(const StarExpr&, const StarExpr&) { return true; }

}  // namespace

bool expr_equals(const Expr& a, const Expr& b) {
  // Besides being a cheap early exit, the index test guarantees that std::get below finds the same
  // alternative in `b`; with differing alternatives it would throw.
  if (a.node.index() != b.node.index() || !(a.span == b.span)) return false;
  return std::visit(
      [&](const auto& left) {
        using T = std::decay_t<decltype(left)>;
        // T is the concrete node type of `a`, so the overload is chosen at compile time. A new
        // alternative in the variant needs a matching node_equals.
        return node_equals(left, std::get<T>(b.node));
      },
      a.node);
}

bool pattern_chain_equals(const PatternChain& a, const PatternChain& b) {
  return eq(a.start, b.start) && eq_list(a.steps, b.steps) && a.span == b.span;
}

bool path_pattern_equals(const PathPattern& a, const PathPattern& b) {
  return eq(a.variable, b.variable) && a.kind == b.kind && pattern_chain_equals(a.chain, b.chain) &&
         a.span == b.span;
}

}  // namespace velkor::query::plan
