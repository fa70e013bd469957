// File: query/exec/batch/physical_plan.h
//
// The physical plan: which parts of a logical plan run on column batches,
// chosen once when the plan is made (and cached with it), from what the
// plan says: the operators' kinds, the names and properties their
// expressions read, and the estimated cardinalities. A pipeline is
//   a label scan (with pushed column tests), or the rows of a node seek by
//   id or property value (seek_source.h) -> Filters, Projections and
//   one-hop Expands, in the plan's order, perhaps then one variable-length
//   Expand in its distinct-ends form with Filters and Projections above
//   (BatchVarExpandDistinct, var_expand.h); or a relationship scan (a node
//   scan and one expansion whose ends are read by nothing above,
//   relationship_scan.h) -> Filters and Projections
//   -> a sink: hash aggregation, top-k (ORDER BY / SKIP / LIMIT), distinct
//      projection, or the projected rows themselves,
// each part an operator of its own over the batches. The rows of a
// pipeline bind variables (the scanned node, each Expand's relationship
// and target) and value slots. An Expand whose relationship and target
// nothing above reads, under an aggregation, counts instead of binding:
// it multiplies each row's weight by the number of relationships it would
// have expanded the row over (BatchExpandCount). Every expression of
// the pipeline is compiled (expr.h) with the names resolved to slots; a
// part of the plan whose expressions or operators have no batch form is
// left to the row executor, which runs it as before and calls the
// pipelines for the subtrees they answer (the adapter between the two is
// the sink's rows).
//
// VELKOR_BATCH_EXEC=0 makes no pipeline (every plan runs on rows).
//
// Thread safety: immutable once made; shared by the runs of a cached plan.
// Holds pointers into the logical plan, which must outlive it unchanged.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "query/exec/batch/expr.h"
#include "query/exec/batch/fused_operators.h"
#include "query/exec/batch/partial_aggregate.h"
#include "query/exec/factor/closing_count.h"
#include "query/exec/walker/cycle_count_plan.h"
#include "query/plan/logical_plan.h"

namespace velkor::query::cost {
struct OptimizerStatistics;
}

namespace velkor::query::batch {

struct RelationshipScanSource;
struct SeekSource;

// Whether the batch executor is on (VELKOR_BATCH_EXEC, default on).
bool batch_enabled();

// A Filter: its predicate as conjuncts, each compiled; the lowest Filter
// over the scan may hand conjuncts to the scan as column tests.
struct FilterStage {
  const plan::Filter* op = nullptr;
  std::vector<const Expr*> conjuncts;
  std::vector<BExpr> compiled;
  bool over_scan = false;
  // Conjuncts a counting Expand below already holds (relationship
  // uniqueness), not evaluated here.
  std::vector<uint8_t> held_below;
};

// A projection that is no sink: each item into its value slot (or, for a
// bare node variable, the node under a new name).
struct ProjectStage {
  const plan::Project* op = nullptr;
  std::vector<BExpr> items;
  std::vector<std::optional<size_t>> slots;  // none: the item renames the node
};

// A one-hop Expand: from the node of variable `source`, over the
// relationships of the types (every type when none) in the direction,
// to a target that storage holds (with the labels): binds `rel` and
// `target`, or with `counts_only` multiplies the row's weight by the
// number of such relationships that differ from those of `apart`.
struct ExpandStage {
  const plan::Expand* op = nullptr;
  size_t source = 0;
  size_t rel = 0;
  size_t target = 0;
  bool counts_only = false;
  std::vector<size_t> apart;   // counts_only: relationship variables bound below
  // counts_only: the degrees may count where they decide it (degree_count.h).
  bool by_degrees = false;
  double estimated_sources = 0;
  double estimated_rows = 0;  // the rows it makes, over the whole run
  // Per value slot, whether anything above reads it: the rows the Expand
  // makes copy only those.
  std::vector<uint8_t> live_slots;
  // Conjuncts of the Filter above that test the target alone, worked out
  // once per target before rows are made (target_tests.h).
  std::vector<BExpr> target_tests;
};

// A variable-length Expand in its distinct-ends form (var_expand.h): from
// the node of variable `source`, the ends of walks within the range, each
// once, bound to `target`; the rows below go no further. Taken when the
// pattern is directed, its lower bound is 0 or 1 (a literal), nothing
// tests relationship properties or binds a path, nothing above reads a
// binding of the rows below it (nor the relationships walked) and the
// sink ignores repeated rows.
struct VarExpandStage {
  const plan::Expand* op = nullptr;
  size_t source = 0;
  size_t target = 0;
  double estimated_sources = 0;
};

// Estimated sources from which a variable-length Expand's distinct ends
// are found sooner from all sources at once than source by source, as the
// row executor's walks (and its distinct-end counts) go.
inline constexpr double kManyWalkSources = 32;

struct Stage {
  std::optional<FilterStage> filter;
  std::optional<ProjectStage> project;
  std::optional<ExpandStage> expand;
  std::optional<VarExpandStage> var_expand;
  std::optional<RowAggregateStage> row_aggregate;  // partial_aggregate.h
  std::map<std::string, SlotRef> names;  // what the stage's expressions see
  double estimated_rows = 0;             // of the logical operator it runs
};

enum class SinkKind : uint8_t { kAggregate, kTopK, kDistinct, kRows };

struct AggregateSink {
  const plan::Aggregate* op = nullptr;
  std::vector<BExpr> keys;
  // Per aggregate: its argument, none for count(*).
  std::vector<std::optional<BExpr>> arguments;
  // Per key that is a variable: set when the operators above read its
  // entity only through these properties (none: its identity alone, read
  // nothing); unset, it is read whole for the group's row.
  std::vector<std::optional<std::vector<std::string>>> key_reads;
};

struct TopKSink {
  const plan::TopN* op = nullptr;
  std::vector<BExpr> keys;
};

// A projection's rows: its items' values alone (a DISTINCT one keeps each
// row once).
struct RowsSink {
  const plan::Project* op = nullptr;
  std::vector<BExpr> items;
};

struct Pipeline {
  const plan::LogicalPlan* root = nullptr;  // the logical node it answers
  // The label scan; for a relationship scan, the node scan below it.
  const plan::NodeScan* scan = nullptr;
  // Set: the source is this relationship scan, its relationship variable 0
  // and the pipeline's only variable.
  std::shared_ptr<const RelationshipScanSource> relationships;
  // Set: the source is the rows of this seek (no scan), its node variable 1.
  std::shared_ptr<const SeekSource> seek;
  std::vector<PipeVar> vars;            // variable 0 is the scanned node
  std::vector<PropertyRef> properties;  // the property columns read
  std::vector<Stage> stages;            // bottom up
  bool weighted = false;                // an Expand counts: rows carry weights
  SinkKind sink = SinkKind::kRows;
  std::optional<AggregateSink> aggregate;
  std::optional<TopKSink> top_k;
  std::optional<RowsSink> rows;
  std::map<std::string, SlotRef> sink_names;  // what the sink sees
  size_t slot_count = 0;
  double estimated_scan_rows = 0;
  double estimated_rows = 0;
  // Whether the row executor runs this pipeline before its special paths:
  // a variable-length Expand from many sources (kManyWalkSources).
  bool runs_first() const;
  // The operators as EXPLAIN shows them, top first, with their estimates.
  std::vector<std::pair<std::string, double>> operators() const;
};

struct PhysicalPlan {
  std::vector<std::unique_ptr<Pipeline>> pipelines;
  // By the payload of the root's plan node (the Aggregate, TopN or
  // Project).
  std::unordered_map<const void*, const Pipeline*> by_root;
  // Counts over a cycle's closing step that the factorised executor
  // answers by intersecting partner lists (closing_count.h), by the
  // Aggregate's payload; made whether or not batches are on.
  std::unordered_map<const void*, walker::ClosingCount> closing_counts;
  // Counts the row executor answers from the cycle view (cycle_count.h):
  // by the Aggregate's payload, and by the payload of a MultiwayJoin under
  // a count.
  std::unordered_map<const void*, walker::CycleCountPlan> cycle_counts;
  std::unordered_map<const void*, walker::CliqueCountPlan> clique_counts;
  const Pipeline* find(const void* op) const {
    auto it = by_root.find(op);
    return it == by_root.end() ? nullptr : it->second;
  }
  // The fused operators chosen (fused_operators.h), chosen whether or not
  // batches are on; none where a pipeline runs the operator.
  FusedChoices fused;
  bool fuses(const void* op, FusedOperator kind) const { return fused_holds(fused, op, kind); }
};

// The pipelines of `plan` (none with the switch off) and its fused
// operators; `statistics`, when given, supplies the estimates.
std::shared_ptr<const PhysicalPlan> physical_plan(const plan::LogicalPlan& plan,
                                                  const cost::OptimizerStatistics* statistics);

// EXPLAIN's rows of the physical operators, after the logical ones: per
// pipeline, its operators top first (depth from 0 at the sink), then each
// fused operator (depth 0), each with the estimate of the logical operator
// it runs.
std::vector<Row> explain_physical(const PhysicalPlan& physical);

}  // namespace velkor::query::batch
