// File: query/optimize/optimize.h
//
// optimize: the optimiser's one entry, which the statement runner calls
// between lowering and execution. The edge-type-count rewrite runs once;
// then rounds of the rewrite passes run in their fixed order (seek
// selection, predicate pushdown, filter normalisation, hash-join
// introduction, decorrelation, build-side choice, the multiway-join rewrite
// when switched on, required properties and projection pushdown), each round
// on a copy of its input, until a round changes nothing or eight rounds have
// run.
//
// The environment switch VELKOR_OPTIMIZE set to "off" (read at each call)
// skips every pass, so that answers can be compared with and without them.
//
// Thread safety: pure apart from reading the environment; independent
// calls may run concurrently.
#pragma once

#include "query/cost/statistics.h"
#include "query/plan/logical_plan.h"

namespace velkor::query {

inline constexpr int kMaxOptimizerIterations = 8;

plan::LogicalPlan optimize(plan::LogicalPlan lowered, const cost::OptimizerStatistics& statistics);

// Whether VELKOR_OPTIMIZE leaves the passes on (anything but "off", "0",
// "false", "no").
bool optimizer_enabled();

}  // namespace velkor::query
