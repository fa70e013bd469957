/*
 * Flattens the cardinality estimate of a plan into rows by recursion, each operator's row before
 * those of its children.
 */
#include "query/runner/explain_plan.h"

#include "query/cost/cardinality.h"

namespace velkor::query {
namespace {

void append_rows(const cost::CardinalityEstimate& estimate, int64_t depth, std::vector<Row>& rows) {
  Row row;
  row.emplace("operator", std::string(estimate.op));
  row.emplace("depth", depth);
  row.emplace("estimated_rows", estimate.rows);
  // An operator without detail gets no such key in its row, though explain_columns() still lists
  // the column.
  if (!estimate.detail.empty()) row.emplace("detail", estimate.detail);
  rows.push_back(std::move(row));
  for (const cost::CardinalityEstimate& child : estimate.children) append_rows(child, depth + 1, rows);
}

}  // namespace

// The names must match the keys append_rows writes.
std::vector<std::string> explain_columns() { return {"operator", "depth", "estimated_rows", "detail"}; }

std::vector<Row> explain_rows(const plan::LogicalPlan& plan, const cost::OptimizerStatistics& statistics) {
  std::vector<Row> rows;
  append_rows(cost::estimate_cardinality(plan, statistics), 0, rows);
  return rows;
}

}  // namespace velkor::query
