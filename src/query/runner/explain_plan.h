// File: query/runner/explain_plan.h
//
// explain_rows: the answer to an EXPLAIN statement, the optimised plan as
// rows, one per operator in pre-order (an operator before its inputs):
//   operator        the operator's name (Expand, NodeScan, DetachDelete, ...)
//   depth           0 for the root, one more per level below it
//   estimated_rows  the cost model's predicted row count, a Float
// Nothing is executed: the statement's reads and writes do not run.
#pragma once

#include <string>
#include <vector>

#include "query/cost/statistics.h"
#include "query/exec/row.h"
#include "query/plan/logical_plan.h"

namespace velkor::query {

std::vector<std::string> explain_columns();
std::vector<Row> explain_rows(const plan::LogicalPlan& plan, const cost::OptimizerStatistics& statistics);

}  // namespace velkor::query
