// File: query/exec/write/write_executor.h
//
// The write executor: runs a plan that holds write operators (Create,
// Merge, Set, Remove, Delete, Foreach). It walks the plan itself wherever a
// write is involved and hands every read-only subtree whole to the row
// executor, on a snapshot that overlays the session's staged mutations, so
// a statement sees its own writes. Every mutation is staged at once in the
// session's pending batch, in execution order; nothing is committed here
// (the statement runner commits after success and rolls the batch back to
// its length at the start after a failure).
//
//   WriteSession ws{session, caches, read_cache};
//   auto rows = execute_write(plan, ws, params);
//
// Rules kept beyond the plain clause semantics:
//   - a SET or REMOVE rebuilds the record from the node's (relationship's)
//     latest staged state, so several rows changing one node lose nothing;
//   - a plain DELETE of a node that still has relationships when the
//     statement ends fails, naming the node;
//   - DETACH DELETE sweeps every edge type the staged view knows, staged
//     ones included.
//
// Errors: the first ExecError ends the run.
// Thread safety: exclusive use of the session for the whole run.
#pragma once

#include <vector>

#include "core/result.h"
#include "query/exec/exec_error.h"
#include "query/exec/row.h"
#include "query/exec/write/write_session.h"
#include "query/plan/logical_plan.h"

namespace velkor::query::write {

core::Result<std::vector<Row>, ExecError> execute_write(const plan::LogicalPlan& plan, const WriteSession& ws,
                                                        const Params& params);

}  // namespace velkor::query::write
