// File: query/exec/walker/expand_count.h
//
// What the physical plan asks of the count of one expansion's rows
// (expand_count.cc; its entry points are declared in run.h).
#pragma once

#include "query/plan/logical_plan.h"

namespace velkor::query::walker {

// Whether a pipeline whose Expand counts serves the count better: where
// the counted step's sources are the rows of another expansion, which the
// count would make and hold whole (the pipeline streams them), or every
// node of the store, whose relationships the pipeline counts from the
// relationship tables rather than node by node (5 to 20 times faster on
// 200k nodes and 1M relationships). REQUIRES: expand_count_fits(op).
bool expand_count_left_to_pipeline(const plan::Aggregate& op);

}  // namespace velkor::query::walker
