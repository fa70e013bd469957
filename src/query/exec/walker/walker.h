// File: query/exec/walker/walker.h
//
// The row executor: runs a read-only logical plan against one Snapshot and
// returns the statement's rows. It is a recursive, materialising
// interpreter: one call per plan node, each awaiting its children's complete
// row lists before it computes its own, except where a chain of
// row-by-row operators streams into an operator that needs its whole
// input, a LIMIT, or the result (pipeline.h). The plan is only read; everything a
// run needs beyond it (the evaluation context, the subplan's outer rows) is
// per-run state kept in a Walker (walker/run.h), so one plan may be run by
// several executions at once.
//
//   auto used = walker::plan_used_variables(plan);
//   auto rows = walker::execute(plan, snapshot, params, used);
//
// Every operator call first tests the statement's deadline (and
// cancellation), and tests its result against the row cap and the memory
// guard of the limits in force (query/exec/limits.h), on top of what the
// statement's memory account holds.
//
// Multi-label semantics: an unlabelled node scan yields every live node
// exactly once, nodes without labels included. An expansion yields only
// partner nodes that storage holds. Sorting is a stable merge sort over the
// total order of compare_sort_keys (query/exec/sort_keys.h);
// de-duplication removes every duplicate, whatever its position.
//
// Errors: the first ExecError ends the run; nothing partial is returned.
// Thread safety: a run uses its snapshot and parameters read-only, on the
// calling thread.
#pragma once

#include <cstdint>
#include <vector>

#include "core/result.h"
#include "query/exec/exec_error.h"
#include "query/exec/packed_column.h"
#include "query/exec/row.h"
#include "query/plan/logical_plan.h"

namespace velkor::storage {
class Snapshot;
}

namespace velkor::query::walker {

using Rows = std::vector<Row>;
using RowsResult = core::Result<Rows, ExecError>;

// A statement's rows as the values of its final projection's columns, row
// after row: the value of column c in row r is cells[r * width + c]. Made
// without a Row where a plan's shape allows (execute_cells).
struct ResultCells {
  std::vector<core::RuntimeValue> cells;
  // Or, when every column's values are of one plain kind, the columns
  // packed (cells then empty).
  std::vector<PackedColumn> packed;
  size_t rows = 0;
};
using CellsResult = core::Result<ResultCells, ExecError>;

// Runs `plan` from its root with no outer row.
RowsResult execute(const plan::LogicalPlan& plan, const storage::Snapshot& snapshot, const Params& params,
                   const plan::NameSet& used_variables);
// Runs `part`, a read-only subtree of `statement` (the reads beneath a
// write), from its root. What the operators above the part read of its
// rows (a node's labels and properties returned after the write) counts
// with the part's own reads, so every value they read is carried.
RowsResult execute_part(const plan::LogicalPlan& part, const plan::LogicalPlan& statement,
                        const storage::Snapshot& snapshot, const Params& params,
                        const plan::NameSet& used_variables);

// Every name that the plan's expressions and write items refer to,
// subplans included.
plan::NameSet plan_used_variables(const plan::LogicalPlan& plan);
void expr_used_variables(const Expr& expr, plan::NameSet& names);
// plan_used_variables without the arguments of count(v) (not distinct),
// which read only whether v is bound, plus the sources of expansions that
// may walk zero hops (which then read the source's labels and properties).
// A node variable outside this set is read at most as present or absent.
plan::NameSet plan_value_used_variables(const plan::LogicalPlan& plan);

}  // namespace velkor::query::walker
