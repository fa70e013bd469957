// File: query/exec/batch/var_expand_fits.h
//
// Which forms a variable-length Expand of a pipeline may take, beside the
// checks of physical_plan_fits.h: the distinct-ends forms find ends
// breadth-first, which holds only for a directed step from 0 or 1 hops;
// the form counting walks (var_expand_rows.h) takes any step whose
// relationships nothing above reads.
//
// Internal to the physical plan.
#pragma once

#include <cstdint>
#include <vector>

#include "query/exec/batch/physical_plan.h"

namespace velkor::query::batch {

// Whether the ends of `op`'s walks are the nodes met breadth-first within
// its upper bound: a directed step whose lower bound is a literal 0 or 1.
bool ends_found_breadth_first(const plan::Expand& op);

// Whether the variable-length Expand of stage `at` may count walks (the
// switch on, nothing above reading the relationships walked). `reads` and
// `sink_reads` as for count_last_expand.
bool walk_counts_fit(const Pipeline& pipe, size_t at, const std::vector<std::vector<uint8_t>>& reads,
                     const std::vector<uint8_t>& sink_reads);

}  // namespace velkor::query::batch
