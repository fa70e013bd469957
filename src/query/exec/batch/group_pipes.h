// File: query/exec/batch/group_pipes.h
//
// A pipeline over an aggregation's groups. Where an aggregation grouped by
// one node (and perhaps values) that a pipeline answers goes to Filters
// and projections, then to a second aggregation, a sorted TopN or a
// DISTINCT projection (else the last projection is the sink), those run
// on column batches too: the groups are handed on as columns (the
// key node's id, the other keys' and the aggregates' values, no row per
// group), the Filters narrow them with the batch evaluator, and the sink
// (hash aggregation or top-k) takes what passes. The key node's
// properties are read by id only for the groups an expression reaches
// with them, a batch at a time (those that passed the Filters below it);
// a top-k reads the node whole only for the rows of its page.
//
// The groups go on in ascending order of their key texts, as the row
// executor gives them, where the sink's answer may depend on the order (a
// top-k's ties, a projection's rows, a fold other than counts and minima
// or maxima of counts); else as they were met. EXPLAIN shows the aggregation under the operators above it as
// BatchHashAggregateColumns. VELKOR_GROUP_PIPES=0 plans none (the row
// executor takes the groups' rows, as before).
//
// Internal to the executor. Thread safety: a plan's pipeline is immutable
// once made; one run, one thread.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "query/exec/batch/physical_plan.h"
#include "query/exec/walker/run.h"

namespace velkor::query::cost {
struct OptimizerStatistics;
}

namespace velkor::query::batch {

// Whether pipelines over groups are planned (VELKOR_GROUP_PIPES, default on).
bool group_pipes_enabled();

// The pipeline over the groups of `lower` (an aggregation's pipeline) that
// ends in the first aggregation, sorted TopN or DISTINCT projection of
// `above` (the operators over the aggregation, nearest first) past Filters
// and projections, else in the last of those projections; none
// when that chain, the aggregation's keys or an expression has no such
// form. The estimates come from `statistics` when given. The caller sets
// its `groups` to `lower`.
std::unique_ptr<Pipeline> group_pipeline(const Pipeline& lower, const std::vector<const plan::LogicalPlan*>& above,
                                         const cost::OptimizerStatistics* statistics);

// Adds `pipe` (over groups) to the physical plan under its root; the fused
// operators chosen for the aggregation below it or its Filters are
// dropped, the pipeline answering them.
void take_group_pipeline(std::unique_ptr<Pipeline> pipe, PhysicalPlan& out);

// The rows of a pipeline over groups (Pipeline::groups).
walker::RowsResult run_group_pipeline(walker::Walker& w, const Pipeline& pipe);

}  // namespace velkor::query::batch
