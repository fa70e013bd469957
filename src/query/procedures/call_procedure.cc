/*
 * Routes a CALL by its namespace and hands the records of the chosen procedure to
 * project_procedure_columns together with the YIELD items. The search branch works straight on the
 * snapshot, while the graph branch loads a GraphCopy, charges its size to the statement and lends
 * the algorithm the snapshot's scan threads. The copy and its charge are dropped before the
 * projection, which needs only the records.
 */
#include "query/procedures/call_procedure.h"

#include <string>
#include <string_view>

#include "query/exec/limits_held.h"
#include "query/procedures/algo_procedures.h"
#include "query/procedures/bm25_search.h"
#include "query/procedures/graph_edge_chunks.h"
#include "query/procedures/graph_load.h"
#include "query/procedures/procedure_support.h"

namespace velkor::query::procedures {

core::Result<std::vector<Row>, ExecError> execute_call_procedure(const plan::CallProcedure& call,
                                                                 const storage::Snapshot& snapshot,
                                                                 const Params& params) {
  if (call.namespace_name && *call.namespace_name == "search") {
    if (call.name != "bm25") {
      return core::Err(procedure_error("unknown procedure `search." + call.name + "` (supported: search.bm25)"));
    }
    VELKOR_ASSIGN_OR_RETURN(Records records, bm25_search(call.arguments, snapshot, params));
    static constexpr std::string_view kColumns[] = {"node", "score"};
    return project_procedure_columns("search.bm25", kColumns, std::move(records), call.yields);
  }
  // A CALL without a namespace passes both tests and is taken as `algo`.
  if (call.namespace_name && *call.namespace_name != "algo") {
    return core::Err(procedure_error("unknown procedure namespace `" + *call.namespace_name +
                                     "` (supported: `algo`, `search`)"));
  }
  VELKOR_ASSIGN_OR_RETURN(std::shared_ptr<const graph::GraphCopy> graph, load_graph_copy(snapshot));
  const AlgoProcedure* procedure = find_algo_procedure(call.name);
  if (procedure == nullptr) {
    return core::Err(procedure_error("unknown procedure `algo." + call.name +
                                     "` (supported: algo.wcc, algo.scc, algo.pagerank, algo.degree, "
                                     "algo.triangle_count, algo.label_propagation, algo.shortest_path)"));
  }
  // The copy is held while the algorithm runs, wherever it came from (a
  // copy kept by the adjacency cache is shared, not the statement's, but
  // this statement keeps it alive).
  HeldMemory held_copy("graph copy");
  // A refusal ends the call before the algorithm starts.
  if (auto refused = held_copy.hold(graph->memory_bytes())) return core::Err(std::move(*refused));
  // The snapshot is captured by reference, so the runner must not be kept beyond this call.
  const graph::TaskRunner on_scan_threads = [&](size_t count, const std::function<void(size_t)>& task) {
    run_on_scan_threads(snapshot, count, task);
  };
  VELKOR_ASSIGN_OR_RETURN(Records records,
                          run_algo_procedure(*procedure, call.arguments, params, *graph, on_scan_threads));
  // The reference goes first and the charge after it, so the memory is not given back to the guard
  // while this statement still holds the copy.
  graph.reset();
  held_copy.release_all();
  return project_procedure_columns("algo." + call.name, procedure->columns, std::move(records), call.yields);
}

}  // namespace velkor::query::procedures
