// Expression walks of the lowering: the scope check, conjunct splitting, the
// nested pattern-comprehension check, ORDER BY substitution and the
// variables an expression mentions.

#include "query/parser/expr_children.h"
#include "query/plan/internal/lowering.h"

namespace velkor::query::plan {
namespace {

// The sub-expressions that the scope check and the substitution look into:
// every child except the bodies of comprehensions and quantifiers, EXISTS
// and pattern comprehensions, which bind names of their own.
template <class F>
void for_each_scoped_child(const Expr& expr, F&& f) {
  // The early return for EXISTS and pattern comprehensions means callers see no children at all;
  // one that cares about their names has to handle the kind before calling.
  switch (expr.kind()) {
    case ExprKind::kExistsPattern:
    case ExprKind::kExistsSubquery:
    case ExprKind::kPatternComprehension:
      return;
    case ExprKind::kListComprehension:
      // Only the source is evaluated in the outer scope. In `[x IN xs | x + y]` the callback gets
      // `xs`, not the projection where `x` is local.
      f(*expr.as<ListComprehensionExpr>()->source);
      return;
    case ExprKind::kQuantifier:
      f(*expr.as<QuantifierExpr>()->list);
      return;
    default:
      for_each_child(expr, f);
  }
}

// The first name that fails the scope check, with the place to report it at.
struct Unbound {
  std::string name;
  Span span;
};

// A pattern predicate only tests for the pattern: every name it writes
// must be bound already (EXISTS { ... } and comprehensions bind their own).
std::optional<Unbound> first_unbound_in_pattern(const PatternChain& chain, const BindingScope& scope) {
  auto unbound = [&](const std::optional<Ident>& variable) {
    return variable && !scope.contains(variable->text);
  };
  // Goes through the chain as written, start node first and then each relationship before its
  // node, so the leftmost unbound name is reported. Unnamed elements are skipped.
  if (unbound(chain.start.variable)) return Unbound{chain.start.variable->text, chain.start.variable->span};
  for (const PatternStep& step : chain.steps) {
    const std::optional<Ident>& rel = step.relationship.variable;
    if (unbound(rel)) return Unbound{rel->text, rel->span};
    if (unbound(step.node.variable)) return Unbound{step.node.variable->text, step.node.variable->span};
  }
  return std::nullopt;
}

// Depth-first search for a variable missing from the scope. Pattern predicates are handled before
// the generic walk, because that walk would pass over them in silence.
std::optional<Unbound> first_unbound(const Expr& expr, const BindingScope& scope) {
  if (const auto* var = expr.as<VariableExpr>()) {
    if (scope.contains(var->name.text)) return std::nullopt;
    return Unbound{var->name.text, expr.span};
  }
  if (const auto* pattern = expr.as<ExistsPatternExpr>()) return first_unbound_in_pattern(*pattern->chain, scope);
  std::optional<Unbound> found;
  for_each_scoped_child(expr, [&](const Expr& child) {
    // The walk cannot be stopped from inside the callback, so later children are skipped once
    // something is found. This keeps the first hit from being overwritten.
    if (!found) found = first_unbound(child, scope);
  });
  return found;
}

// Returns the outermost match, or null. The root counts too, so a pattern comprehension passed in
// directly is itself reported. Unlike the scope check, the walk enters the bodies of list
// comprehensions and quantifiers.
const Expr* first_pattern_comprehension(const Expr& expr) {
  if (expr.kind() == ExprKind::kPatternComprehension) return &expr;
  if (expr.kind() == ExprKind::kExistsPattern || expr.kind() == ExprKind::kExistsSubquery) {
    return nullptr;
  }
  const Expr* found = nullptr;
  for_each_child(expr, [&](const Expr& child) {
    if (found == nullptr) found = first_pattern_comprehension(child);
  });
  return found;
}

// Visits left before right, so the conjuncts keep their written order however the ANDs are nested.
// Anything else, an OR or a NOT included, is pushed whole even when it contains an AND.
void split_into(const Expr& expr, std::vector<Expr>& out) {
  if (const auto* binary = expr.as<BinaryExpr>(); binary && binary->op == BinaryOp::kAnd) {
    split_into(*binary->left, out);
    split_into(*binary->right, out);
    return;
  }
  out.push_back(expr);
}

void substitute_in_place(Expr& expr, const NameSet& kept,
                         const std::vector<std::pair<std::string, Expr>>& replacements) {
  if (const auto* var = expr.as<VariableExpr>()) {
    // Kept names are tested first and win over a replacement of the same name.
    if (kept.count(var->name.text) != 0) return;
    // The first pair with a matching name applies. The inserted expression is not searched again,
    // so with x -> y and y -> z an `x` becomes `y`, not `z`.
    for (const auto& [name, replacement] : replacements) {
      if (name == var->name.text) {
        // Saved before the assignment overwrites it, so that errors still point at the place where
        // the variable was written.
        const Span span = expr.span;
        expr = replacement;
        expr.span = span;
        return;
      }
    }
    return;
  }
  for_each_scoped_child(std::as_const(expr), [&](const Expr& child) {
    // `expr` is the caller's own copy, rewritten in place.
    substitute_in_place(const_cast<Expr&>(child), kept, replacements);
  });
  // Heights may have grown.
  expr = finish_expr(std::move(expr));
}

void properties_variables(const PatternProperties& properties, NameSet& names) {
  for (const MapEntry& entry : properties.entries) expression_variables(*entry.value, names);
}

}  // namespace

// Success carries no information beyond being ok; the failure names the first unbound variable and
// its span.
Lowered<bool> check_expr_bound(const Expr& expr, const BindingScope& scope) {
  if (std::optional<Unbound> unbound = first_unbound(expr, scope)) return not_in_scope(unbound->name, unbound->span);
  return true;
}

// Without a top-level AND the result holds one element, the whole expression.
std::vector<Expr> split_conjuncts(const Expr& expr) {
  std::vector<Expr> out;
  split_into(expr, out);
  return out;
}

// Recognises a call to the internal `__distinct_relationships` function and returns its argument
// names in order. nullopt means the expression is something else; a call without arguments gives
// an empty list.
std::optional<std::vector<std::string>> distinct_relationship_names(const Expr& expr) {
  const auto* call = expr.as<FunctionCallExpr>();
  if (call == nullptr || call->name.size() != 1 || call->name.front().text != "__distinct_relationships") {
    return std::nullopt;
  }
  std::vector<std::string> names;
  for (const Expr& arg : call->args) {
    const auto* variable = arg.as<VariableExpr>();
    // One argument that is not a plain variable rejects the whole call, so no partial list is
    // returned.
    if (variable == nullptr) return std::nullopt;
    names.push_back(variable->name.text);
  }
  return names;
}

Lowered<bool> check_no_nested_pattern_comprehension(const Expr& expr) {
  if (const Expr* found = first_pattern_comprehension(expr)) {
    return lower_fail(LowerErrorKind::kUnsupportedFeature,
                      "pattern comprehensions are only supported as top-level projection items "
                      "in v0",
                      found->span);
  }
  return true;
}

// Works on a copy, which is what makes the in-place rewrite behind a const reference legitimate.
Expr substitute_variables(const Expr& expr, const NameSet& kept,
                          const std::vector<std::pair<std::string, Expr>>& replacements) {
  Expr copy = expr;
  substitute_in_place(copy, kept, replacements);
  return copy;
}

// Gathers the pattern's own variables and those read inside its property maps: `(a {k:
// b.x})-[r]->(c)` adds a, b, r and c.
void chain_variables(const PatternChain& chain, NameSet& names) {
  if (chain.start.variable) names.insert(chain.start.variable->text);
  properties_variables(chain.start.properties, names);
  for (const PatternStep& step : chain.steps) {
    if (step.relationship.variable) names.insert(step.relationship.variable->text);
    properties_variables(step.relationship.properties, names);
    if (step.node.variable) names.insert(step.node.variable->text);
    properties_variables(step.node.properties, names);
  }
}

// Collects every variable mentioned, including names that a comprehension, quantifier or pattern
// binds locally. The result can therefore be larger than the set of outer variables the expression
// depends on.
void expression_variables(const Expr& expr, NameSet& names) {
  switch (expr.kind()) {
    case ExprKind::kVariable:
      names.insert(expr.as<VariableExpr>()->name.text);
      return;
    case ExprKind::kListComprehension:
      // The loop variable is not an expression and so not a child; it is added here, and the break
      // lets the common walk below add the rest.
      names.insert(expr.as<ListComprehensionExpr>()->variable.text);
      break;
    case ExprKind::kQuantifier:
      names.insert(expr.as<QuantifierExpr>()->variable.text);
      break;
    case ExprKind::kExistsPattern:
      chain_variables(*expr.as<ExistsPatternExpr>()->chain, names);
      return;
    case ExprKind::kExistsSubquery: {
      const MatchClause& match = *expr.as<ExistsSubqueryExpr>()->match;
      for (const PathPattern& pattern : match.patterns) {
        if (pattern.variable) names.insert(pattern.variable->text);
        chain_variables(pattern.chain, names);
      }
      if (match.predicate) expression_variables(*match.predicate, names);
      return;
    }
    case ExprKind::kPatternComprehension: {
      const auto& comprehension = *expr.as<PatternComprehensionExpr>();
      chain_variables(*comprehension.chain, names);
      if (comprehension.predicate) expression_variables(**comprehension.predicate, names);
      expression_variables(*comprehension.projection, names);
      return;
    }
    default:
      break;
  }
  for_each_child(expr, [&](const Expr& child) { expression_variables(child, names); });
}

// A stricter collector that gives up with false on patterns, subqueries and `*`. After false,
// `names` may already hold part of the names and should not be used. `[x IN xs | 1]` adds only
// `xs` here, while expression_variables also adds `x`.
bool expression_names(const Expr& expr, NameSet& names) {
  switch (expr.kind()) {
    case ExprKind::kVariable:
      names.insert(expr.as<VariableExpr>()->name.text);
      return true;
    case ExprKind::kExistsPattern:
    case ExprKind::kExistsSubquery:
    case ExprKind::kPatternComprehension:
    case ExprKind::kStar:
      return false;
    default: {
      bool named = true;
      // The && stops further descent after the first failure, since the walk itself goes on to the
      // remaining children.
      for_each_child(expr, [&](const Expr& child) { named = named && expression_names(child, names); });
      return named;
    }
  }
}

}  // namespace velkor::query::plan
