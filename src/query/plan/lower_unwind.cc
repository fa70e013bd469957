// UNWIND: one row per list element, the alias a new binding.

#include "query/plan/internal/lowering.h"

namespace velkor::query::plan {

Lowered<LogicalPlan> lower_unwind(const UnwindClause& clause, PlanSoFar plan,
                                  BindingScope& scope) {
  VELKOR_TRY(check_expr_bound(clause.expr, scope));
  // The elements of a written list are known when each item's form tells.
  BindingKind element = BindingKind::kUnknown;
  if (const auto* list = clause.expr.as<ListExpr>(); list != nullptr && !list->items.empty()) {
    element = BindingKind::kValue;
    for (const Expr& item : list->items) {
      if (expression_kind(item, scope) != BindingKind::kValue) element = BindingKind::kUnknown;
    }
  }
  if (scope.add(clause.alias.text, element)) return already_in_scope(clause.alias.text, clause.alias.span);
  return LogicalPlan(
      Unwind{PlanBox(take_or_empty(std::move(plan))), clause.expr, clause.alias.text});
}

}  // namespace velkor::query::plan
