// Every HashJoin builds its table over the input estimated smaller; inputs
// may have changed since the join was made (seeks, pushdown, decorrelation).
#include "query/cost/cardinality.h"
#include "query/optimize/passes.h"
#include "query/optimize/rewrite_support.h"

namespace velkor::query::passes {
namespace {

void rewrite(LogicalPlan& node, const cost::OptimizerStatistics& statistics) {
  for (LogicalPlan* child : pass_inputs(node, kEnterSubplan)) rewrite(*child, statistics);
  auto* join = node.as<plan::HashJoin>();
  if (join == nullptr) return;
  double left_rows = cost::estimate_cardinality(*join->left, statistics).rows;
  double right_rows = cost::estimate_cardinality(*join->right, statistics).rows;
  if (!(left_rows > right_rows)) return;
  std::swap(join->left, join->right);
  join->keys = swap_join_keys(std::move(join->keys));
}

}  // namespace

LogicalPlan choose_build_side(LogicalPlan plan, const cost::OptimizerStatistics& statistics) {
  rewrite(plan, statistics);
  return plan;
}

}  // namespace velkor::query::passes
