// File: query/exec/batch/fused_operators.h
//
// Fused operators: row-executor operators that answer one logical operator
// with its input from the tables' columns (or, for an UNWIND under an
// aggregation, from the unwound elements) without making the rows the
// general operators would. Each stays because bench/special_paths.py shows
// it well ahead of the general operators on the statements it answers.
// The physical plan chooses them when the plan is made, from the logical
// plan alone (the operator's kind, its input's shape, the names and
// properties its expressions read), caches the choice with the plan and
// shows it in EXPLAIN under the operator's name; the row executor runs an
// operator's fused form only where the plan chose it. A fused operator
// may still leave a run to the general operators when a value decides
// (a parameter its column tests cannot take, a LIMIT past what it keeps:
// a ScanTopN keeps the batch pipeline planned for its TopN as that
// fallback, and EXPLAIN shows both).
//
//   ScanAggregate       Aggregate over a labelled scan and Filters, keys
//                       and arguments plain properties (scan_aggregate.cc)
//   ScanTopN            TopN of a labelled scan by plain properties
//                       (scan_top_n.cc)
//   ColumnFilteredScan  Filter of column tests right over a scan
//                       (column_filtered_scan.h)
//   ExpandProjection    the result: plain properties of both ends of a
//                       one-hop step from a scan (expand_projection.h)
//   UnwindFold          an aggregation without keys right over an UNWIND,
//                       folded from the elements (walker/pipeline.cc)
//   PathCount           counts of a chain of expansions (or a
//                       variable-length one) walked one path at a time,
//                       the last two steps counted (path_count.h)
//   ExpandCount         the count of one expansion's rows from the
//                       scanned ids or the degrees (expand_count.cc)
//   StepComparisonCount a count of one step whose ends' properties are
//                       compared, on the row-aligned layout
//                       (step_comparison_count.cc)
//   ExpandGroupCount    aggregates of one expansion grouped by plain
//                       properties of one end (expand_group_count.cc)
//
// One operator may carry several count choices (an Aggregate's fused
// counts): the row executor tries them in the order chosen, each leaving
// to the next (and at last to the general operators) what its data cannot
// hold, such as a layout storage does not have.
//
// VELKOR_SKIP_PATHS (special_paths.h) names fused operators the plan is
// not to choose; the plan cache keys on it.
//
// Thread safety: choosing reads the plan and the environment; the choices
// are immutable once the plan is made.
#pragma once

#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "query/plan/logical_plan.h"

namespace velkor::query::cost {
struct CardinalityEstimate;
struct OptimizerStatistics;
}

namespace velkor::query::batch {

enum class FusedOperator : uint8_t {
  kScanAggregate,
  kScanTopN,
  kColumnFilteredScan,
  kExpandProjection,
  kUnwindFold,
  kPathCount,
  kExpandCount,
  kStepComparisonCount,
  kExpandGroupCount,
};

// The operator's name as EXPLAIN shows it.
std::string_view fused_operator_name(FusedOperator op);

// A chosen fused operator and the estimate of the logical operator it runs.
struct FusedChoice {
  FusedOperator op;
  double estimated_rows = 0;
};

// Keys: the payload of the plan node the operator answers (the Aggregate,
// TopN, Filter or Unwind; for ExpandProjection the root's Project); per
// node, its choices in the order the executor tries them.
using FusedChoices = std::unordered_map<const void*, std::vector<FusedChoice>>;

// Whether `op` is one of an Aggregate's fused counts (PathCount,
// ExpandCount, StepComparisonCount, ExpandGroupCount).
bool fused_counts(FusedOperator op);

// Drops the choices a pipeline answering `op` runs better: an
// ExpandCount it counts faster (walker::expand_count_left_to_pipeline).
void leave_to_pipeline(const plan::Aggregate& op, FusedChoices& choices);

// Drops an ExpandGroupCount of `op` where the pipeline's aggregation hands
// on only the leading groups of the TopN above (AggregateSink::top) and
// `estimated_groups` are many: the fused count makes a row of every group.
void leave_leading_groups_to_pipeline(const plan::Aggregate& op, double estimated_groups, FusedChoices& choices);

// Drops a ScanTopN of `op` where the pipeline's scan works out the text
// tests of the Filter over it (scan_text_tests.h): the fused scan tests
// every node's text value by value (measured on 200k nodes: a STARTS WITH
// under ORDER BY ... LIMIT 5 45 ms fused, 19 ms in the pipeline).
void leave_text_tested_top_n_to_pipeline(const plan::TopN& op, FusedChoices& choices);

// Drops an ExpandGroupCount of `op` that costs more than the pipeline's
// reads of the `listed_rows` relationships it expects: where it passes
// over every node of the target's label (the pipeline reads each target's
// values by its row, so a few thousand sources cost what their
// relationships cost), unless the per-node degrees may count the rows
// without a relationship listed; and where its Filters read values of
// many combinations (or of unknown distinct counts), each combination's
// result found by evaluating the Filters on values. Kept with
// VELKOR_COSTED_GROUP_COUNTS=0.
void leave_group_counts_to_pipeline(const plan::Aggregate& op, double listed_rows,
                                    const cost::OptimizerStatistics& statistics, FusedChoices& choices);

// Whether ExpandGroupCount is weighed against the pipeline
// (VELKOR_COSTED_GROUP_COUNTS, default on).
bool costed_group_counts_enabled();

// Whether `choices` holds `kind` for `op`.
bool fused_holds(const FusedChoices& choices, const void* op, FusedOperator kind);

// The fused operators of `plan`, each where its shape fits and the switch
// leaves it on; `estimate`, when given, supplies the estimates.
void choose_fused_operators(const plan::LogicalPlan& plan, const cost::CardinalityEstimate* estimate,
                            FusedChoices& out);

}  // namespace velkor::query::batch
