// The evaluator's hook for the forms that need storage when lowering has
// left them inside an expression: a pattern predicate, EXISTS { MATCH ... }
// and a pattern comprehension. Each is lowered once per run (for the set of
// names bound at the expression) into a subplan over an Argument of the
// current row, and run like the subplan of a SemiApply or PatternList.
#include "query/exec/built_memory.h"
#include "query/exec/walker/expand_into.h"
#include "query/exec/walker/run.h"
#include "query/plan/internal/lowering.h"

namespace velkor::query::walker {
namespace {

// Puts the failure at the expression's span for the evaluator and keeps the whole ExecError as its
// cause. The text is read first, because the last step moves the error away.
EvalError hook_failure(const Expr& expr, ExecError error) {
  EvalError failure = eval_error(error.text(), expr.span);
  failure.cause = std::make_shared<const ExecError>(std::move(error));
  return failure;
}

// A LowerError has only its text carried over, with no cause attached.
EvalError lowering_failure(const Expr& expr, const plan::LowerError& error) {
  return eval_error("cannot plan this pattern here: " + error.to_string(), expr.span);
}

// Fills two results from one row: `names`, which the caller uses for the cache key and the
// Argument, and the scope lowering resolves against. Both must list the same names, or the subplan
// would expect bindings the row lacks.
plan::BindingScope scope_of(const Row& row, plan::NameSet& names) {
  plan::BindingScope scope;
  for (const auto& binding : row) names.insert(binding.first);
  scope.names = names;
  return scope;
}

plan::LogicalPlan argument_leaf(const plan::NameSet& names) {
  return plan::Argument{std::vector<std::string>(names.begin(), names.end())};
}

}  // namespace

// The subplan depends on the names the row binds, not on their values, so rows with the same names
// share one plan. The returned pointer leads into plans_, so an entry must stay in place while a
// caller runs it.
core::Result<const plan::LogicalPlan*, EvalError> SubqueryRunner::plan_for(const Expr& expr, const Row& row) {
  plan::NameSet names;
  plan::BindingScope scope = scope_of(row, names);
  std::string key;
  for (const auto& name : names) {
    // The zero byte ends each name, so that {a, bc} and {ab, c} give different keys; joined bare,
    // both would read "abc".
    key += name;
    key += '\0';
  }
  auto cache_key = std::make_pair(&expr, std::move(key));
  if (auto it = plans_.find(cache_key); it != plans_.end()) return &it->second;

  // Starts as an error, so an expression of none of the three kinds below ends as a planning
  // failure.
  core::Result<plan::LogicalPlan, plan::LowerError> lowered = core::Err(plan::LowerError{});
  if (const auto* pattern = expr.as<ExistsPatternExpr>()) {
    lowered = plan::lower_pattern(*pattern->chain, argument_leaf(names), false, plan::ShortestMode::kNone, scope);
  } else if (const auto* subquery = expr.as<ExistsSubqueryExpr>()) {
    lowered = plan::lower_match(*subquery->match, argument_leaf(names), scope);
  } else if (const auto* comprehension = expr.as<PatternComprehensionExpr>()) {
    lowered = plan::lower_pattern(*comprehension->chain, argument_leaf(names), false, plan::ShortestMode::kNone, scope);
    // The comprehension's WHERE becomes part of the subplan, so the rows that come back have
    // already passed it and only the projection is left to evaluate.
    if (lowered.ok() && comprehension->predicate) {
      lowered = plan::lower_predicate(std::move(lowered).value(), **comprehension->predicate, scope);
    }
  }
  if (!lowered.ok()) return core::Err(lowering_failure(expr, lowered.error()));
  auto [it, inserted] = plans_.emplace(std::move(cache_key), std::move(lowered).value());
  // Done once, before the first run: Expand reads relationship properties only for names in the
  // used-variable set, and this subplan may bring new ones.
  walker_.widen_used_variables(it->second);
  return &it->second;
}

// True when the subplan yields at least one row for this row. A failure is passed on as an error
// and never read as false.
EvalResult SubqueryRunner::matches(const Expr& expr, const Row& row) {
  auto subplan = plan_for(expr, row);
  if (!subplan.ok()) return core::Err(subplan.error());
  // A step between two bound nodes is a lookup (expand_into.h).
  if (auto linked = bound_link_exists(walker_, *subplan.value(), row)) {
    if (!linked->ok()) return core::Err(hook_failure(expr, std::move(*linked).error()));
    return core::RuntimeValue(linked->value());
  }
  auto rows = walker_.run(*subplan.value(), &row);
  if (!rows.ok()) return core::Err(hook_failure(expr, rows.error()));
  return core::RuntimeValue(!rows.value().empty());
}

EvalResult SubqueryRunner::exists_pattern(const Expr& expr, const ExistsPatternExpr&, const Row& row, EvalContext&) {
  return matches(expr, row);
}

EvalResult SubqueryRunner::exists_subquery(const Expr& expr, const ExistsSubqueryExpr&, const Row& row,
                                           EvalContext&) {
  return matches(expr, row);
}

// No matching row gives an empty list, not null. A projection that yields null still adds its
// element, and the first one that fails ends the whole list.
EvalResult SubqueryRunner::pattern_comprehension(const Expr& expr, const PatternComprehensionExpr& comprehension,
                                                 const Row& row, EvalContext& ctx) {
  auto subplan = plan_for(expr, row);
  if (!subplan.ok()) return core::Err(subplan.error());
  auto rows = walker_.run(*subplan.value(), &row);
  if (!rows.ok()) return core::Err(hook_failure(expr, rows.error()));
  core::RuntimeList values;
  BuiltMemory built("pattern comprehension", expr.span);
  // Charges a flat kValueBytes for each row before the list is allocated, so a refusal comes ahead
  // of the memory being taken.
  if (auto refused = built.reserve(rows.value().size() * kValueBytes)) return core::Err(std::move(*refused));
  values.reserve(rows.value().size());
  for (const Row& sub : rows.value()) {
    auto value = evaluate(*comprehension.projection, sub, ctx);
    if (!value.ok()) return value;
    // The flat share was charged above, so only the part of the estimate beyond kValueBytes is
    // added here.
    if (auto refused = built.grow(estimate_value_bytes(value.value()) - kValueBytes)) {
      return core::Err(std::move(*refused));
    }
    values.push_back(std::move(value).value());
  }
  return core::RuntimeValue(std::move(values));
}

}  // namespace velkor::query::walker
