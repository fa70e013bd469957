#include "query/optimize/optimize.h"

namespace velkor::query {
namespace {

// One iteration of the pass sequence; the passes join it here in their
// order as they are written.
plan::LogicalPlan run_passes(const plan::LogicalPlan& current) { return plan::clone_plan(current); }

}  // namespace

plan::LogicalPlan optimize(plan::LogicalPlan lowered) {
  plan::LogicalPlan current = std::move(lowered);
  for (int iteration = 0; iteration < kMaxOptimizerIterations; ++iteration) {
    plan::LogicalPlan next = run_passes(current);
    if (plan::plan_equals(next, current)) return next;
    current = std::move(next);
  }
  return current;
}

}  // namespace velkor::query
