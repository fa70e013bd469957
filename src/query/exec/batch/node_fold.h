// File: query/exec/batch/node_fold.h
//
// BatchNodeFold: rows folded into one per node before the last step.
// Under an aggregation whose last Expand counts, when nothing from that
// Expand up (its Filters, projections, the sink's keys and arguments)
// reads a variable bound below it but the Expand's source node, each row
// below that Expand stands only for its weight: the rows of one source
// node are one row, weighed by the sum of their weights.
//
//   MATCH (a:Person)-[:KNOWS]->(b:Person)-[:KNOWS]->(c:Person)
//   RETURN b.age / 10 AS k, collect(DISTINCT b.city) AS v
//
// makes a row per (a, b) relationship; folded by b before the step to c,
// one row per b goes on, so the step to c and the aggregation meet each b
// once, not once per path.
//
// Relationship uniqueness: the counting Expand leaves out relationships
// equal to those of `apart` its row binds. A row whose `apart`
// relationships may be among those the step lists from the node (one
// starts or ends at it, as the step goes, with a type it takes) keeps its
// own bindings and goes on unfolded; the others could never be left out,
// so in a folded row those relationships are bound to none (equal to no
// stored relationship). Other variables below are not bound in a folded
// row: nothing above reads them.
//
// A blocking stage: the folded rows go on once every scanned batch has
// passed (rows kept whole go on at once). The weights are kept by the
// node's place in the scan that numbers it (the Expand's target scan)
// where the rows have one, else by id, the node's properties then read
// again for the folded rows.
//
// The folded rows bind no relationship the step could list, so they go
// through a step of their own that tells none apart, counting from the
// degrees where the step's shape and the store let them decide.
//
// Chosen when the plan is made (physical_plan.cc calls plan_node_fold);
// EXPLAIN names it BatchNodeFold under the Expand it feeds. VELKOR_NODE_FOLDS=0
// plans none (the plan cache keys on it).
//
// Internal to the executor. Thread safety: immutable once planned.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velkor::query::batch {

struct Pipeline;

// The fold under a counting Expand (ExpandStage::fold_below).
struct NodeFold {
  size_t node = 0;            // the variable whose rows are folded (the Expand's source)
  std::vector<size_t> apart;  // the Expand's `apart`: bound to none when folded
  double estimated_rows = 0;  // the rows it takes
  // The folded rows tell no relationship apart: their step may count
  // from the degrees where they decide it (degree_count.h).
  bool degrees = false;
};

// Whether node folds may be planned (VELKOR_NODE_FOLDS, default on).
bool node_folds_enabled();

// Sets the last Expand's fold_below where the pipeline's sink is an
// aggregation, that Expand counts and nothing from it up reads what its
// rows bind below it but its source node (and the relationships its
// uniqueness test holds). `reads` and `sink_reads` as for
// count_last_expand (physical_plan_fits.h).
void plan_node_fold(Pipeline& pipe, const std::vector<std::vector<uint8_t>>& reads,
                    const std::vector<uint8_t>& sink_reads);

}  // namespace velkor::query::batch
