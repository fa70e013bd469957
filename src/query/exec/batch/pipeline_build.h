// File: query/exec/batch/pipeline_build.h
//
// One batch pipeline for one sink of a logical plan: its source (a label
// scan, a scan of every node, a seek or a relationship scan), the stages
// compiled from the chain under the sink (Filters, projections, Expands,
// link tests), the sink, and the plan properties marked on them. Which
// pipeline a statement takes (the written order, a reversed chain,
// another step order) is physical_plan.cc's choice.
//
// Internal to the physical planning step. Thread safety: pure functions of
// the plan (and the switches they read).
#pragma once

#include <memory>
#include <vector>

#include "query/exec/batch/physical_plan.h"

namespace velkor::query::batch {

// The input of `node` when a pipeline may end in it: an aggregation, a
// sorted TopN or a DISTINCT projection of columns alone; with weighted
// rows also a LIMIT alone or a projection of columns alone, kept only
// when the last Expand counts; else none.
const plan::LogicalPlan* sink_input(const plan::LogicalPlan& node);

// The DISTINCT projection that `input`, the input of sink `node`, is when
// `node` is a sorted TopN and the projection keeps only its own columns,
// each a value (no entity); none otherwise.
const plan::Project* distinct_top_k_input(const plan::LogicalPlan& node, const plan::LogicalPlan& input);

// Whether the pipeline's last Expand counts.
bool counts_last(const Pipeline& pipe);

// Whether the pipeline's last Expand counts grouped by its own values.
bool keyed_last(const Pipeline& pipe);

// The pipeline whose sink is `node`; none when the node is no sink or its
// input or expressions have no batch form. With `relationships` its source
// is a relationship scan, else a label scan. `reversed` (with its
// estimate) stands for the chain under the sink where given; `above`
// (nearest first, may be null) are the operators the sink's rows go to.
std::unique_ptr<Pipeline> try_pipeline(const plan::LogicalPlan& node, const cost::CardinalityEstimate* estimate,
                                       bool relationships, const plan::LogicalPlan* reversed = nullptr,
                                       const cost::CardinalityEstimate* reversed_estimate = nullptr,
                                       const std::vector<const plan::LogicalPlan*>* above = nullptr);

}  // namespace velkor::query::batch
