// File: query/exec/write/write_ops.h
//
// The per-row routines of the write operators and the state of one write
// run (internal to the write executor). Each routine stages its own
// mutations through the session before it returns.
//
// Thread safety: one WriteRun per statement, on one thread.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "core/result.h"
#include "query/exec/expr_eval.h"
#include "query/exec/write/constraint_checks.h"
#include "query/exec/write/held_writes.h"
#include "query/plan/logical_plan.h"

namespace velkor::query::write {

using Rows = std::vector<Row>;
using RowResult = core::Result<Row, ExecError>;
using RowsResult = core::Result<Rows, ExecError>;

struct WriteRun {
  WriteRun(const WriteSession& session, const Params& parameters)
      : ws(session), params(parameters), eval(parameters), staged(session) {}
  const WriteSession& ws;
  const Params& params;
  // The whole statement; its reads above a read-only part decide what the
  // part's rows carry.
  const plan::LogicalPlan* statement = nullptr;
  plan::NameSet used;
  EvalContext eval;
  // Nodes removed by a plain DELETE: each must have no relationship left
  // when the statement ends.
  std::vector<core::NodeId> deleted_nodes;
  // The entries the statement has staged, charged to its memory account.
  StagedWrites staged;
  // Committed candidates of the values MERGE rows look up, found for all
  // the rows at once (look_up_merge_values).
  storage::CommittedValueMemo committed_values;
};

core::Result<core::RuntimeValue, ExecError> eval_expr(WriteRun& run, const Expr& expr, const Row& row);

// Every entry a pattern's property spec writes, evaluated in `row`: the
// entries of its $map spread first, then its written entries, each with the
// expression it came from (for spans). A spread that is not a map fails.
using SpecEntryFn = std::function<CheckResult(const std::string& key, core::RuntimeValue value, const Expr& source)>;
CheckResult for_each_spec_entry(WriteRun& run, const plan::PropertySpec& spec, const Row& row, const SpecEntryFn& fn);

// Create (also MERGE's creation path).
RowResult write_create(WriteRun& run, const std::vector<plan::CreateElement>& elements, Row row);
// Before a Create's rows: the committed candidates of the values its nodes
// will be checked for under unique constraints, found for all `rows` at
// once into run.committed_values (as look_up_merge_values).
CheckResult look_up_create_values(WriteRun& run, const std::vector<plan::CreateElement>& elements, const Rows& rows);
// Merge: one row per match, or the one created row.
RowsResult write_merge(WriteRun& run, const plan::Merge& merge, const Row& row);
// Before a Merge's rows: the committed candidates of the values its node
// patterns will look up in `rows`, found at once into run.committed_values
// where that saves a lookup per row. A row whose values cannot be worked
// out is left to its own turn (which reports any error in order).
CheckResult look_up_merge_values(WriteRun& run, const plan::Merge& merge, const Rows& rows);
// SET items in order.
RowResult apply_set_items(WriteRun& run, const std::vector<plan::SetItem>& items, Row row);
RowResult write_set(WriteRun& run, const plan::SetItem& item, Row row);
RowResult write_remove(WriteRun& run, const std::vector<plan::RemoveItem>& items, Row row);
CheckResult write_delete(WriteRun& run, const plan::Delete& op, const Row& row);
// The end-of-statement test of plain DELETEs.
CheckResult check_deleted_nodes_detached(WriteRun& run);

// FOREACH: the body per element, and a body plan for one outer row.
CheckResult foreach_elements(WriteRun& run, const core::RuntimeList& elements, const plan::Foreach& op,
                             const Row& row);
RowsResult execute_write_body(WriteRun& run, const plan::LogicalPlan& body, const Row& outer);

// The deadline and cancellation test.
CheckResult deadline_check();
// Charges what the statement has staged so far; the guard's error once the
// account is over the guard.
CheckResult staged_check(WriteRun& run);

}  // namespace velkor::query::write
