// File: query/exec/batch/var_expand_fits.h
//
// Which forms a variable-length Expand of a pipeline may take, beside the
// checks of physical_plan_fits.h: the distinct-ends forms find ends
// breadth-first, which holds only for a directed step from 0 or 1 hops;
// the form counting walks (var_expand_rows.h) takes any step whose
// relationships nothing above reads.
//
// A distinct-ends form whose ends are tested or aggregated by their
// values reads those values for each level's new ends together, from the
// typed columns where the tables have them; PathCount (path_count.h)
// would look each end met up on its own, a page read per end on a cold
// cache. So where the pipeline answers the aggregation, PathCount is left
// out of its choices (VELKOR_ENDS_BY_VALUES=0 keeps it; the plan cache
// keys on the switch).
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

// Whether nothing above the variable-length Expand of stage `at` (its
// later stages, the sink) reads the relationships it walks. `reads` and
// `sink_reads` as for count_last_expand.
bool walked_rels_unread(const Pipeline& pipe, size_t at, const std::vector<std::vector<uint8_t>>& reads,
                        const std::vector<uint8_t>& sink_reads);

// Whether the variable-length Expand of stage `at` may count walks (the
// switch on, nothing above reading the relationships walked). `reads` and
// `sink_reads` as for count_last_expand.
bool walk_counts_fit(const Pipeline& pipe, size_t at, const std::vector<std::vector<uint8_t>>& reads,
                     const std::vector<uint8_t>& sink_reads);

// Whether the pipeline may take an aggregation's count of distinct ends
// from PathCount (VELKOR_ENDS_BY_VALUES, default on).
bool ends_by_values_enabled();

// Drops PathCount from the choices for the aggregation `pipe` answers
// where its variable-length Expand hands on distinct ends: found from all
// sources at once they cost as much as PathCount's walks from one source
// and 2 to 10 times less from a list of them (200k nodes, 1M
// relationships), whose length the plan does not know.
void leave_distinct_ends_to_pipeline(const Pipeline& pipe, FusedChoices& choices);

}  // namespace velkor::query::batch
