// File: query/procedures/algo_options.h
//
// The option readers of the graph procedures that take arguments. Each
// evaluates its single (map) argument against an empty row, so a map
// literal or a parameter serves; unknown keys are ignored, a missing key
// takes its default, and the first bad value fails the call with the
// procedure's own message. An evaluation error passes unchanged.
#pragma once

#include <vector>

#include "core/node_id.h"
#include "core/result.h"
#include "graph/pagerank.h"
#include "query/exec/exec_error.h"
#include "query/exec/row.h"
#include "query/parser/ast.h"

namespace velkor::query::procedures {

core::Result<graph::PageRankOptions, ExecError> pagerank_options(const std::vector<Expr>& args, const Params& params);

struct ShortestPathOptions {
  core::NodeId source;
  bool weighted = false;
};
core::Result<ShortestPathOptions, ExecError> shortest_path_options(const std::vector<Expr>& args,
                                                                   const Params& params);

// max_iterations, default 10.
core::Result<uint64_t, ExecError> label_propagation_options(const std::vector<Expr>& args, const Params& params);

}  // namespace velkor::query::procedures
