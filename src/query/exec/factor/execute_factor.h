// File: query/exec/factor/execute_factor.h
//
// The factorised executor: runs a read-only logical plan against one
// Snapshot and returns a FactorizedTable instead of flat rows. Expansions,
// id and property lookups, filters, hash-join probes and cross products
// extend or prune the table's tree, so rows share their common prefix;
// operators that need whole rows (projection, aggregation, ordering,
// de-duplication, unwinding, subqueries, procedures) flatten their input,
// run the row executor's operation and rebuild a flat table. It alone runs
// the multiway join.
//
// It returns the same rows as the row executor (query/exec/walker) for every
// plan, in the same order: the row-level semantics (expansion walks,
// name clashes of joins and cross products, sort order) are the row
// executor's, reused rather than restated.
//
//   auto used = walker::plan_used_variables(plan);
//   auto table = walker::execute_factor(plan, snapshot, params, nullptr, used);
//   auto rows = walker::execute_factor_rows(plan, snapshot, params, used);
//
// Every operator tests the deadline on entry and its result against the row
// cap and the memory guard; the long loops (expansion, cross product, join
// probe) test them as they go.
//
// Errors: the first ExecError ends the run; nothing partial is returned.
// Thread safety: one run uses its snapshot and parameters read-only, on the
// calling thread.
#pragma once

#include <vector>

#include "core/result.h"
#include "query/exec/exec_error.h"
#include "query/exec/factor/factorized_table.h"
#include "query/exec/row.h"
#include "query/plan/logical_plan.h"

namespace velkor::storage {
class Snapshot;
}

namespace velkor::query::batch {
struct PhysicalPlan;
}

namespace velkor::query::walker {

// `outer` is the row of an enclosing correlated subplan (null at the root).
// `physical`, the plan's physical plan when there is one, names the
// operators chosen for it (ClosingCount); without it the plan runs on the
// general operators alone.
core::Result<FactorizedTable, ExecError> execute_factor(const plan::LogicalPlan& plan,
                                                        const storage::Snapshot& snapshot, const Params& params,
                                                        const Row* outer, const plan::NameSet& used_variables,
                                                        const batch::PhysicalPlan* physical = nullptr);

// The statement runner's form: the table of the plan's root flattened into
// rows in leaf order, refused when they exceed the row cap or the memory
// guard.
core::Result<std::vector<Row>, ExecError> execute_factor_rows(const plan::LogicalPlan& plan,
                                                              const storage::Snapshot& snapshot, const Params& params,
                                                              const plan::NameSet& used_variables,
                                                              const batch::PhysicalPlan* physical = nullptr);

}  // namespace velkor::query::walker
