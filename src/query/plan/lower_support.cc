// The scope, error and expression-building helpers shared by the clause
// lowerings.

#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "query/parser/expr_children.h"
#include "query/plan/internal/lowering.h"

namespace velkor::query::plan {

// Tries __anon0, __anon1 and so on until a name is not in scope. The name is not added to the
// scope, so a caller must bind it before asking again or it gets the same one twice.
std::string BindingScope::fresh_anon_name() const {
  for (uint64_t n = 0;; ++n) {
    std::string name = "__anon" + std::to_string(n);
    if (!contains(name)) return name;
  }
}

core::Err<LowerError> lower_fail(LowerErrorKind kind, std::string message, Span span) {
  return core::Err{LowerError::make(kind, std::move(message), span)};
}

core::Err<LowerError> not_in_scope(const std::string& name, Span span) {
  return lower_fail(LowerErrorKind::kBindingNotFound, "binding `" + name + "` is not in scope",
                    span);
}

core::Err<LowerError> already_in_scope(const std::string& name, Span span) {
  return lower_fail(LowerErrorKind::kDoubleBinding, "binding `" + name + "` is already in scope",
                    span);
}

std::string_view binding_kind_text(BindingKind kind) {
  switch (kind) {
    case BindingKind::kUnknown: return "a value";
    case BindingKind::kNode: return "a node";
    case BindingKind::kRelationship: return "a relationship";
    case BindingKind::kRelationships: return "a list of relationships";
    case BindingKind::kPath: return "a path";
    case BindingKind::kValue: return "a value (not a node, relationship or path)";
  }
  return "a value";
}

// Used when a name is bound already but as the wrong kind, so the message gives both kinds, the
// bound one first.
core::Err<LowerError> bound_as_other_kind(const std::string& name, BindingKind bound, BindingKind wanted,
                                          Span span) {
  return lower_fail(LowerErrorKind::kDoubleBinding,
                    "binding `" + name + "` is already in scope as " + std::string(binding_kind_text(bound)) +
                        " and cannot be used as " + std::string(binding_kind_text(wanted)),
                    span);
}

// Tells what can be known of an expression's result before it runs. A variable passes on the kind
// it was bound with, so `WITH n AS m` can keep `m` a node.
BindingKind expression_kind(const Expr& expr, const BindingScope& scope) {
  switch (expr.kind()) {
    case ExprKind::kVariable:
      return scope.kind_of(expr.as<VariableExpr>()->name.text);
    // A null literal stays unknown, so a name bound to it can still pass check_node_reference,
    // whereas one bound to the literal 1 is a plain value and is refused.
    case ExprKind::kLiteral:
      return expr.as<LiteralExpr>()->value.kind == LiteralKind::kNull ? BindingKind::kUnknown
                                                                       : BindingKind::kValue;
    case ExprKind::kList:
    case ExprKind::kMap:
    case ExprKind::kListComprehension:
    case ExprKind::kPatternComprehension:
    case ExprKind::kUnary:
    case ExprKind::kBinary:
    case ExprKind::kIn:
    case ExprKind::kStringMatch:
    case ExprKind::kIsNull:
    case ExprKind::kQuantifier:
      return BindingKind::kValue;
    // The rest, such as a function call or a property access, may give anything at run time, so no
    // kind is claimed.
    default:
      return BindingKind::kUnknown;
  }
}

Lowered<bool> check_node_reference(const BindingScope& scope, const std::string& name, Span span) {
  const BindingKind bound = scope.kind_of(name);
  // An unknown kind is let through because it may turn out to be a node; only a kind known to be
  // something else is refused.
  if (bound != BindingKind::kNode && bound != BindingKind::kUnknown) {
    return bound_as_other_kind(name, bound, BindingKind::kNode, span);
  }
  return true;
}

// Sets the height to one more than the tallest child's, so a leaf gets 1. It reads the children's
// stored heights and does not go deeper, so expressions must be finished from the leaves up.
Expr finish_expr(Expr expr) {
  uint32_t height = 0;
  for_each_child(expr, [&](const Expr& child) { height = std::max(height, child.height); });
  expr.height = height + 1;
  return expr;
}

Expr variable_expr(const std::string& name, Span span) {
  return finish_expr(Expr{VariableExpr{Ident{name, span, false}}, span});
}

Expr string_literal(const std::string& text, Span span) {
  Literal literal;
  literal.kind = LiteralKind::kString;
  literal.text = text;
  return finish_expr(Expr{LiteralExpr{std::move(literal)}, span});
}

Expr binary_expr(BinaryOp op, Expr left, Expr right, Span span) {
  return finish_expr(Expr{BinaryExpr{op, Box<Expr>(std::move(left)), Box<Expr>(std::move(right))},
                          span});
}

Expr call_expr(const std::string& name, std::vector<Expr> args, Span span) {
  FunctionCallExpr call;
  call.name.push_back(Ident{name, span, false});
  call.name_span = span;
  call.args = std::move(args);
  return finish_expr(Expr{std::move(call), span});
}

// The value is copied into the new tree and must already carry its height. For `n.k = 1` the
// variable has height 1, the access 2, the literal 1 and the comparison 3.
Expr property_equals(const std::string& name, const std::string& key, const Expr& value,
                     Span span) {
  Expr access = finish_expr(
      Expr{PropertyExpr{Box<Expr>(variable_expr(name, span)), Ident{key, span, false}}, span});
  return binary_expr(BinaryOp::kEq, std::move(access), value, span);
}

Expr label_test(const std::string& name, const std::string& label, Span span) {
  std::vector<Expr> args;
  args.push_back(variable_expr(name, span));
  args.push_back(string_literal(label, span));
  return call_expr("__label_eq", std::move(args), span);
}

namespace {

// Folds tests[begin, end) into a tree of ORs of height log2(n): a label
// disjunction may list thousands of labels, and every later pass and the
// evaluator recurse through the tree. The left half takes the odd test, so
// a few labels fold left-deep as written: (A OR B) OR C.
Expr or_balanced(std::vector<Expr>& tests, size_t begin, size_t end, Span span) {
  // The range must not be empty: with no tests, middle would equal begin and the recursion would
  // not end.
  if (end - begin == 1) return std::move(tests[begin]);
  // Three tests split as [0, 2) and [2, 3), five as [0, 3) and [3, 5).
  const size_t middle = begin + (end - begin + 1) / 2;
  Expr left = or_balanced(tests, begin, middle, span);
  return binary_expr(BinaryOp::kOr, std::move(left), or_balanced(tests, middle, end, span), span);
}

}  // namespace

Expr lower_label_disjunction(const std::string& name, const std::vector<Ident>& labels,
                             Span span) {
  // The parser never yields an empty label disjunction. A label written
  // twice tests nothing new.
  std::vector<Expr> tests;
  // The views point into the text of `labels`, which outlives the set, so no label is copied to
  // find repeats. Labels A, B, A give two tests, in the order first written.
  std::unordered_set<std::string_view> seen;
  for (const Ident& label : labels) {
    if (seen.insert(label.text).second) tests.push_back(label_test(name, label.text, span));
  }
  return or_balanced(tests, 0, tests.size(), span);
}

// Needs at least one conjunct; combine_conjuncts is the form that accepts none. The fold is
// left-deep, (a AND b) AND c, so the height grows with each conjunct.
Expr and_all(std::vector<Expr> conjuncts) {
  Expr folded = std::move(conjuncts.front());
  const uint64_t start = folded.span.start;
  for (size_t i = 1; i < conjuncts.size(); ++i) {
    // The end is read before the conjunct is moved away. Conjuncts at [10..15) and [20..25) join
    // into one at [10..25).
    const Span span{start, conjuncts[i].span.end};
    folded = binary_expr(BinaryOp::kAnd, std::move(folded), std::move(conjuncts[i]), span);
  }
  return folded;
}

std::optional<Expr> combine_conjuncts(std::vector<Expr> conjuncts) {
  if (conjuncts.empty()) return std::nullopt;
  return and_all(std::move(conjuncts));
}

LogicalPlan empty_plan() { return LogicalPlan(Empty{}); }

LogicalPlan take_or_empty(PlanSoFar plan) {
  return plan ? std::move(*plan) : empty_plan();
}

// Empty binds no names, so it is dropped on either side instead of being crossed. The earlier plan
// always goes on the left, so repeated joins grow left-deep.
LogicalPlan join_plans(PlanSoFar plan, LogicalPlan right) {
  if (!plan) return right;
  if (plan->kind() == PlanKind::kEmpty) return right;
  if (right.kind() == PlanKind::kEmpty) return std::move(*plan);
  return LogicalPlan(CrossProduct{PlanBox(std::move(*plan)), PlanBox(std::move(right))});
}

// Looks through the Filters on top for the Expand below them and names the path there, in place.
// If some other operator comes first, the plan is left as it was.
void set_path_variable(LogicalPlan& plan, const std::string& name) {
  LogicalPlan* node = &plan;
  while (auto* filter = node->as<Filter>()) node = filter->input.get();
  if (auto* expand = node->as<Expand>()) expand->path_variable = name;
}

// Builds the Argument leaf through which a subplan reads outer names. With a, b and x used, a and
// b bound outside and b as `first`, it lists [b, a]; x belongs to the subplan itself.
PlanSoFar subplan_leaf(const NameSet& used, const BindingScope& outer,
                       const std::optional<std::string>& first) {
  std::vector<std::string> variables;
  if (first && used.count(*first) != 0 && outer.contains(*first)) variables.push_back(*first);
  for (const std::string& name : used) {
    // `first` was dealt with above and is skipped here so that it is not listed twice.
    if (!outer.contains(name) || (first && name == *first)) continue;
    variables.push_back(name);
  }
  // Nothing is read from outside, so there is no leaf and the subplan starts from an unset plan.
  if (variables.empty()) return std::nullopt;
  return LogicalPlan(Argument{std::move(variables)});
}

}  // namespace velkor::query::plan
