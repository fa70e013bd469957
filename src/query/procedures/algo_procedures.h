// File: query/procedures/algo_procedures.h
//
// The graph procedures of the `algo` namespace, run on a loaded GraphCopy:
// the argument check, the algorithm, and the ordered result records.
//
//   algo.wcc, algo.scc        node_id, component   component asc, id asc
//   algo.pagerank             node_id, score       score desc, id asc
//   algo.degree               node_id, in_degree, out_degree, degree
//                                                  degree desc, id asc
//   algo.shortest_path        node_id, distance, hops
//                                                  distance asc, id asc
//   algo.triangle_count       node_id, triangles, coefficient
//                                                  triangles desc, id asc
//   algo.label_propagation    node_id, community   community asc, id asc
//
// node_id is a Node value carrying only the id. A NaN score or distance
// sorts after every number.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "graph/graph_copy.h"
#include "graph/task_runner.h"
#include "query/exec/exec_error.h"
#include "query/exec/row.h"
#include "query/parser/ast.h"
#include "query/procedures/procedure_support.h"

namespace velkor::query::procedures {

struct AlgoProcedure {
  std::string_view name;
  std::vector<std::string_view> columns;
};

// The procedure called `name`, or nothing.
const AlgoProcedure* find_algo_procedure(std::string_view name);

// Checks the arguments, runs the algorithm and orders its records. The
// algorithms that spread their work use `run_tasks`'s threads.
core::Result<Records, ExecError> run_algo_procedure(const AlgoProcedure& procedure, const std::vector<Expr>& args,
                                                    const Params& params, const graph::GraphCopy& graph,
                                                    const graph::TaskRunner& run_tasks = {});

}  // namespace velkor::query::procedures
