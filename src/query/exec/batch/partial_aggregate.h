// File: query/exec/batch/partial_aggregate.h
//
// BatchRowAggregate: an aggregation inside a pipeline whose every group
// is one row. Grouped by the scanned node (each scanned row is a node of
// its own), over Filters, projections and at most one Expand, which
// counts (BatchExpandCount: the row's weight is its number of
// relationships), each row that reaches the aggregation is a group, and
// its counts are its weight:
//
//   MATCH (a:Person)-[:KNOWS]->(b) WITH a, count(b) AS d RETURN d, count(*) AS n
//
// becomes, per person, d = the weight its counting Expand gave (read from
// the degrees where they decide it, degree_count.h), a row of weight 1
// going on to the hash aggregation of d: no row per relationship, no group
// per person held. The keys are worked out per row as a projection's
// items; the aggregates are count(*) and count(v) of a variable the rows
// bind (never null in a pipeline), not DISTINCT.
//
// Chosen when the plan is made (physical_plan.cc) where the pipeline's
// sink is itself an aggregation, which gives its groups in key order
// whatever the order of its input: the aggregated rows then reach no
// result in an order of their own. EXPLAIN names it BatchRowAggregate.
//
// VELKOR_BATCH_DEGREES=0 keeps both out of the plan: an aggregation by
// the node is then the hash aggregation's, and a counting Expand lists
// each source's partners (the plan cache keys on it).
//
// Internal to the executor. Thread safety: immutable once planned; a run
// is one thread's.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "query/exec/batch/expr.h"
#include "query/plan/logical_plan.h"

namespace velkor::query::batch {

class BatchData;
struct Pipeline;
struct Stage;

struct RowAggregateStage {
  const plan::Aggregate* op = nullptr;
  std::vector<BExpr> keys;
  // Per key: its value slot; none for a key that is a variable itself
  // (the name then stands for the variable).
  std::vector<std::optional<size_t>> key_slots;
  // Per aggregate, the value slot of its count.
  std::vector<size_t> count_slots;
  // Per aggregate (empty: none): 1 where it is count() of a variable an
  // optional step below binds, which counts the row's matched weight.
  std::vector<uint8_t> counts_matched;
};

// Whether row aggregations and counts from degrees may be planned
// (VELKOR_BATCH_DEGREES, default on).
bool degree_counts_enabled();

// Whether a counting Expand that keeps its relationships apart from the
// row's earlier ones may still count from the degrees, less those of the
// earlier ones its source lists (VELKOR_DEGREES_LESS_BOUND, default on).
bool degrees_less_bound_enabled();

// Whether `op` has the form a row aggregation takes, read from the
// operator alone: keys, and counts that are count(*) or count(v) of a
// name, not DISTINCT. Where its rows come from is checked as the pipeline
// is made (row_aggregate_stage, then the Expands below it).
bool row_aggregate_shape(const plan::Aggregate& op);

// The stage of `op` in `pipe`, compiled in `scope` (which then holds the
// aggregation's names alone); `read` gets the variables its keys read.
// None when a key does not compile, no key is the scanned node, or a
// counted name is no variable of the pipeline.
std::optional<RowAggregateStage> row_aggregate_stage(const plan::Aggregate& op, Pipeline& pipe, CompileScope& scope,
                                                     std::vector<uint8_t>& read);

// Each selected row of `batch` as its own group: the keys into their
// slots, the counts (the rows' weights) into theirs, and every weight
// back to 1.
std::optional<ExecError> run_row_aggregate(const RowAggregateStage& agg, const Stage& stage, BatchData& batch,
                                           const std::vector<uint32_t>& sel, EvalContext& ctx);

}  // namespace velkor::query::batch
