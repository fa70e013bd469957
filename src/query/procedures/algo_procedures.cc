/*
 * Looks up graph procedures by name and runs them over a graph copy, giving rows in a fixed order.
 * A run reads or refuses its arguments first, then calls the algorithm with the statement's stop
 * check, sorts node positions by the result and builds one record for each position. A Pos indexes
 * both g.nodes and the per-node result vectors, so sorting moves positions and leaves those
 * vectors alone. An algorithm that returns nothing was stopped, and this becomes an error and not
 * an empty result.
 */
#include "query/procedures/algo_procedures.h"

#include <algorithm>
#include <numeric>
#include <string>

#include "graph/degree.h"
#include "graph/label_propagation.h"
#include "graph/pagerank.h"
#include "graph/scc.h"
#include "graph/shortest_path.h"
#include "graph/triangle_count.h"
#include "graph/wcc.h"
#include "query/exec/limits_held.h"
#include "query/procedures/algo_options.h"

namespace velkor::query::procedures {
namespace {

using graph::GraphCopy;
using graph::Pos;

// The second list names the output columns in the order in which the runners below push their
// values, so a changed record needs the same change here. The list is static because
// find_algo_procedure hands out pointers into it.
const std::vector<AlgoProcedure>& procedures() {
  static const std::vector<AlgoProcedure> list = {
      {"wcc", {"node_id", "component"}},
      {"scc", {"node_id", "component"}},
      {"pagerank", {"node_id", "score"}},
      {"degree", {"node_id", "in_degree", "out_degree", "degree"}},
      {"shortest_path", {"node_id", "distance", "hops"}},
      {"triangle_count", {"node_id", "triangles", "coefficient"}},
      {"label_propagation", {"node_id", "community"}},
  };
  return list;
}

// Gives 0, 1, 2 for three nodes, ready to be sorted by the callers.
std::vector<Pos> all_positions(const GraphCopy& g) {
  std::vector<Pos> order(g.node_count());
  std::iota(order.begin(), order.end(), Pos{0});
  return order;
}

// Runtime integers are signed, so the count must stay below 2^63 to keep its value.
core::RuntimeValue integer(uint64_t n) { return core::RuntimeValue(static_cast<int64_t>(n)); }

// Shared by wcc, scc and label_propagation, whose results all give one group number per position.
// Rows of a group come together, groups ascending, and node ids order the rows within a group.
// With groups {1, 0, 1} and ascending node ids the positions come out as 1, 0, 2.
core::Result<Records, ExecError> component_records(const GraphCopy& g,
                                                   const std::optional<graph::ComponentAssignment>& c) {
  // Has to precede the sort, whose comparison reads through `c`.
  if (!c) return core::Err(stopped_error());
  std::vector<Pos> order = all_positions(g);
  std::sort(order.begin(), order.end(), [&](Pos a, Pos b) {
    if (c->component[a] != c->component[b]) return c->component[a] < c->component[b];
    return g.nodes[a] < g.nodes[b];
  });
  Records records;
  records.reserve(order.size());
  for (Pos p : order) records.push_back({id_node(g.nodes[p]), integer(c->component[p])});
  return records;
}

// Only the error matters to callers; the empty Records on success just fills the result type and
// is dropped.
core::Result<Records, ExecError> no_arguments(std::string_view name, const std::vector<Expr>& args) {
  if (!args.empty()) return core::Err(procedure_error("algo." + std::string(name) + " takes no arguments"));
  return Records();
}

core::Result<Records, ExecError> run_pagerank(const GraphCopy& g, const graph::PageRankOptions& options,
                                              const graph::TaskRunner& run_tasks) {
  // The in-edge lists of a spread run are about as large as the copy's
  // edges again: refused before they are built.
  HeldMemory working("pagerank");
  // The estimate depends on whether a task runner is set, so it must be given the same options and
  // runner as the run below, or the amount held would not match the work done.
  if (auto refused = working.hold(graph::pagerank_working_bytes(g, options, static_cast<bool>(run_tasks)))) {
    return core::Err(std::move(*refused));
  }
  auto result = graph::pagerank(g, options, statement_stop_check(), run_tasks);
  if (!result) return core::Err(stopped_error());
  const std::vector<double>& s = result->scores;
  // Positions are sorted, not scores, so that s[p] and g.nodes[p] still belong to the same node
  // when the records are built.
  std::vector<Pos> order = all_positions(g);
  std::sort(order.begin(), order.end(),
            [&](Pos a, Pos b) { return score_desc_before(s[a], g.nodes[a], s[b], g.nodes[b]); });
  Records records;
  records.reserve(order.size());
  for (Pos p : order) records.push_back({id_node(g.nodes[p]), core::RuntimeValue(s[p])});
  return records;
}

core::Result<Records, ExecError> run_degree(const GraphCopy& g) {
  auto t = graph::degrees(g, statement_stop_check());
  if (!t) return core::Err(stopped_error());
  std::vector<Pos> order = all_positions(g);
  std::sort(order.begin(), order.end(), [&](Pos a, Pos b) {
    // Highest total first. Equal totals are common, and std::sort gives them no fixed order, so
    // the node id decides and repeated runs agree.
    if (t->total(a) != t->total(b)) return t->total(a) > t->total(b);
    return g.nodes[a] < g.nodes[b];
  });
  Records records;
  records.reserve(order.size());
  for (Pos p : order) {
    records.push_back({id_node(g.nodes[p]), integer(t->in_degrees[p]), integer(t->out_degrees[p]), integer(t->total(p))});
  }
  return records;
}

core::Result<Records, ExecError> run_shortest_path(const GraphCopy& g, const ShortestPathOptions& options) {
  // A source outside the graph reaches nothing.
  graph::PositionMap positions(g.nodes);
  // The option holds a node id but the algorithm works on positions. An id without a position ends
  // in success with no rows, not in an error.
  std::optional<Pos> source = positions.find(options.source);
  if (!source) return Records();
  auto paths = graph::shortest_paths(g, *source, options.weighted, statement_stop_check());
  if (!paths) return core::Err(stopped_error());
  // Starts from the reached positions and not from all_positions, so an unreachable node has no
  // row and its distance entry is never read.
  std::vector<Pos> order = paths->reached;
  const std::vector<double>& d = paths->distance;
  std::sort(order.begin(), order.end(),
            [&](Pos a, Pos b) { return value_asc_before(d[a], g.nodes[a], d[b], g.nodes[b]); });
  Records records;
  records.reserve(order.size());
  for (Pos p : order) records.push_back({id_node(g.nodes[p]), core::RuntimeValue(d[p]), integer(paths->hops[p])});
  return records;
}

core::Result<Records, ExecError> run_triangle_count(const GraphCopy& g) {
  auto t = graph::triangle_count(g, statement_stop_check());
  if (!t) return core::Err(stopped_error());
  std::vector<Pos> order = all_positions(g);
  std::sort(order.begin(), order.end(), [&](Pos a, Pos b) {
    // Ordered by the triangle count alone; the coefficient is only output and never decides a
    // place. Ties go to the smaller node id.
    if (t->triangles[a] != t->triangles[b]) return t->triangles[a] > t->triangles[b];
    return g.nodes[a] < g.nodes[b];
  });
  Records records;
  records.reserve(order.size());
  for (Pos p : order) {
    records.push_back({id_node(g.nodes[p]), integer(t->triangles[p]), core::RuntimeValue(t->coefficient[p])});
  }
  return records;
}

}  // namespace

// The name must match exactly, without the "algo." prefix that the error messages carry. Null
// means there is no such procedure; any other pointer stays valid for the rest of the program.
const AlgoProcedure* find_algo_procedure(std::string_view name) {
  for (const AlgoProcedure& p : procedures()) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

// `procedure` is expected to come from find_algo_procedure, as its name alone picks the branch.
// Arguments are dealt with before the algorithm starts in every branch, so a bad option fails
// without the cost of a graph run. Only pagerank makes use of `run_tasks`.
core::Result<Records, ExecError> run_algo_procedure(const AlgoProcedure& procedure, const std::vector<Expr>& args,
                                                    const Params& params, const GraphCopy& g,
                                                    const graph::TaskRunner& run_tasks) {
  const std::string_view name = procedure.name;
  if (name == "wcc") {
    VELKOR_TRY(no_arguments(name, args));
    return component_records(g, graph::weakly_connected_components(g, statement_stop_check()));
  }
  if (name == "scc") {
    VELKOR_TRY(no_arguments(name, args));
    return component_records(g, graph::strongly_connected_components(g, statement_stop_check()));
  }
  if (name == "pagerank") {
    VELKOR_ASSIGN_OR_RETURN(graph::PageRankOptions options, pagerank_options(args, params));
    return run_pagerank(g, options, run_tasks);
  }
  if (name == "degree") {
    VELKOR_TRY(no_arguments(name, args));
    return run_degree(g);
  }
  if (name == "shortest_path") {
    VELKOR_ASSIGN_OR_RETURN(ShortestPathOptions options, shortest_path_options(args, params));
    return run_shortest_path(g, options);
  }
  if (name == "triangle_count") {
    VELKOR_TRY(no_arguments(name, args));
    return run_triangle_count(g);
  }
  // Reached by elimination: any name not matched above runs as label propagation. A new entry in
  // procedures() therefore needs its own branch before this point.
  VELKOR_ASSIGN_OR_RETURN(uint64_t max_iterations, label_propagation_options(args, params));
  return component_records(g, graph::label_propagation(g, max_iterations, statement_stop_check()));
}

}  // namespace velkor::query::procedures
