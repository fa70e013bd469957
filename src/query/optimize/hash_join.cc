// A Filter over a CrossProduct whose predicate equates an expression of one
// side with an expression of the other becomes a HashJoin building on the
// smaller estimated side. The join's key follows the evaluator's = (see
// exec/join_key.h), and every equality also stays in the residual, so the
// joined rows are exactly those the Filter kept.
#include "query/cost/cardinality.h"
#include "query/optimize/passes.h"
#include "query/optimize/rewrite_support.h"
#include "query/plan/plan_utils.h"

namespace velkor::query::passes {
namespace {

bool within(const plan::NameSet& vars, const plan::NameSet& bound) {
  if (vars.empty()) return false;
  for (const auto& v : vars) {
    if (bound.count(v) == 0) return false;
  }
  return true;
}

void try_hash_join(LogicalPlan& node, const cost::OptimizerStatistics& statistics) {
  auto* filter = node.as<plan::Filter>();
  if (filter == nullptr) return;
  auto* product = filter->input->as<plan::CrossProduct>();
  if (product == nullptr) return;
  plan::NameSet left_vars, right_vars;
  product->left->bound_variables(left_vars);
  product->right->bound_variables(right_vars);
  std::vector<plan::JoinKey> keys;
  for (Expr& c : plan::split_conjuncts(filter->predicate)) {
    const auto* eq = c.as<BinaryExpr>();
    if (eq == nullptr || eq->op != BinaryOp::kEq) continue;
    plan::NameSet a, b;
    plan::expression_variables(*eq->left, a);
    plan::expression_variables(*eq->right, b);
    if (within(a, left_vars) && within(b, right_vars)) {
      keys.push_back(plan::JoinKey{*eq->left, *eq->right});
    } else if (within(a, right_vars) && within(b, left_vars)) {
      keys.push_back(plan::JoinKey{*eq->right, *eq->left});
    }
  }
  if (keys.empty()) return;
  double left_rows = cost::estimate_cardinality(*product->left, statistics).rows;
  double right_rows = cost::estimate_cardinality(*product->right, statistics).rows;
  plan::HashJoin join;
  if (right_rows >= left_rows) {
    join.left = std::move(product->left);
    join.right = std::move(product->right);
  } else {
    join.left = std::move(product->right);
    join.right = std::move(product->left);
    keys = swap_join_keys(std::move(keys));
  }
  join.keys = std::move(keys);
  // The key equates exactly the values = equates; the residual keeps the
  // whole predicate so that a key collision can never add a row.
  join.residual = std::move(filter->predicate);
  node = LogicalPlan(std::move(join));
}

void rewrite(LogicalPlan& node, const cost::OptimizerStatistics& statistics) {
  for (LogicalPlan* child : pass_inputs(node, kInputsOnly)) rewrite(*child, statistics);
  try_hash_join(node, statistics);
}

}  // namespace

std::vector<plan::JoinKey> swap_join_keys(std::vector<plan::JoinKey> keys) {
  for (plan::JoinKey& key : keys) std::swap(key.build, key.probe);
  return keys;
}

LogicalPlan introduce_hash_joins(LogicalPlan plan, const cost::OptimizerStatistics& statistics) {
  rewrite(plan, statistics);
  return plan;
}

}  // namespace velkor::query::passes
