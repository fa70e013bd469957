// File: query/optimize/optimize.h
//
// optimize: the optimiser's one entry, which the statement runner calls
// between lowering and execution. It runs the rewrite passes in their fixed
// order, repeating the sequence until an iteration leaves the plan
// unchanged or eight iterations have run. No rewrite pass exists yet, so
// every iteration returns its input and the loop ends after the first.
//
// Thread safety: pure; independent calls may run concurrently.
#pragma once

#include "query/plan/logical_plan.h"

namespace velkor::query {

inline constexpr int kMaxOptimizerIterations = 8;

plan::LogicalPlan optimize(plan::LogicalPlan lowered);

}  // namespace velkor::query
