// The write clauses are planned by the write lowering, which is not part of
// this planner yet: they are refused with a clear error instead of being
// dropped or half planned.

#include "query/plan/internal/lowering.h"

namespace velkor::query::plan {

Lowered<LogicalPlan> lower_write_clause(const Clause& clause, PlanSoFar, BindingScope&) {
  const char* name = "CREATE";
  switch (clause.kind()) {
    case ClauseKind::kMerge: name = "MERGE"; break;
    case ClauseKind::kSet: name = "SET"; break;
    case ClauseKind::kRemove: name = "REMOVE"; break;
    case ClauseKind::kDelete: name = "DELETE"; break;
    case ClauseKind::kForeach: name = "FOREACH"; break;
    default: break;
  }
  return lower_fail(LowerErrorKind::kUnsupportedFeature,
                    std::string(name) + " clauses cannot be planned yet", clause.span());
}

}  // namespace velkor::query::plan
