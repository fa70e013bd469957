// File: query/exec/walker/expand_count.h
//
// What the physical plan asks of the count of one expansion's rows
// (expand_count.cc; its entry points are declared in run.h).
#pragma once

#include "query/plan/logical_plan.h"

namespace velkor::query::walker {

// Whether the counted step's sources are the rows of another expansion,
// which the count would make and hold whole: a pipeline whose Expand
// counts streams them instead. REQUIRES: expand_count_fits(op).
bool expand_count_over_expansion(const plan::Aggregate& op);

}  // namespace velkor::query::walker
