// File: query/exec/batch/count_choice.h
//
// The choice between PathCount (walker/path_count.h) and a batch pipeline
// whose last Expand counts, both able to answer one aggregation over a
// chain, made when the plan is made from the estimated rows each would
// touch. The pipeline binds every step but the last and counts that one
// from each row; PathCount walks every step but the last two, one path at
// a time, and counts those two per node it reaches (once per node), its
// node tests evaluated on values rather than columns. So PathCount pays
// where the rows of the second-to-last step repeat few nodes many times
// over, where its two steps come from the blocks' degrees, or where it
// counts distinct ends (bits per group); elsewhere the pipeline's batches
// cost a few times less per row. Two steps counted per source from the
// blocks read whole cost about their relationships, whatever the sources:
// they pay for most of a label's nodes (10 times faster over all 200k
// nodes of 1M relationships) and lose to the pipeline for a few thousand
// (8 to 19 times slower). Distinct ends tested by their properties are
// the pipeline's, which tests them as columns (1.7 to 1.9 times faster
// from a few thousand sources); untested, PathCount's bits per group pay
// (5 to 8 times faster).
//
// VELKOR_COUNT_COSTS=0 keeps PathCount wherever it fits, as before (the
// plan cache keys on it).
//
// Internal to the physical plan.
#pragma once

#include "query/exec/batch/physical_plan.h"
#include "query/exec/walker/path_count.h"

namespace velkor::query::batch {

// Whether the count choice weighs the pipeline against PathCount
// (VELKOR_COUNT_COSTS, default on).
bool count_costs_enabled();

// Whether `pipe` (answering `op`, its last Expand counting) is estimated
// to cost less than PathCount of `path`, from `estimate` (the Aggregate's,
// as the plan runs it) and `statistics` (the labels' node counts). False
// without an estimate.
bool pipeline_counts_cheaper(const Pipeline& pipe, const plan::Aggregate& op,
                             const cost::CardinalityEstimate* estimate, const cost::OptimizerStatistics* statistics,
                             const walker::PathCountSummary& path);

}  // namespace velkor::query::batch
