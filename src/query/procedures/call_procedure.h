// File: query/procedures/call_procedure.h
//
// execute_call_procedure: runs the procedure a CALL names and projects its
// records onto the YIELD items.
//   namespace "search": only bm25 (search.bm25);
//   namespace "algo", or none: the graph procedures. The whole graph is
//     loaded (query/procedures/graph_load.h) before the name is looked at,
//     so even an unknown name costs one load;
//   any other namespace fails. Names compare as exact bytes.
//
// Errors: procedure errors (the Eval case at 0..0) with the messages of
// each procedure, evaluation errors of arguments unchanged, storage errors
// of the scans, the statement's deadline and memory guard.
#pragma once

#include <vector>

#include "core/result.h"
#include "query/exec/exec_error.h"
#include "query/exec/row.h"
#include "query/plan/logical_plan.h"

namespace velkor::storage {
class Snapshot;
}

namespace velkor::query::procedures {

core::Result<std::vector<Row>, ExecError> execute_call_procedure(const plan::CallProcedure& call,
                                                                 const storage::Snapshot& snapshot,
                                                                 const Params& params);

}  // namespace velkor::query::procedures
