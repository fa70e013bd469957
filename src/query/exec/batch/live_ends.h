// File: query/exec/batch/live_ends.h
//
// Targets present by the tables: an Expand that reads no property of its
// target but must know that storage holds each partner (under the
// target's label where one is asked for) looks the partners of each chunk
// up in the node tables and the memtable (partners_present), one probe of
// the label index per distinct partner. Where the tables tell that every
// relationship of the step joins two live rows of the one node table,
// each carrying the target's label (step_ends_all_live: the row-aligned
// degrees of both directions without a stray partner, and the table's
// label counts), every partner is present and none is looked up. Only
// speed changes.
//
// Chosen when the plan is made (mark_live_ends) for each Expand that reads
// no property of its target; at run time it holds only where the tables
// tell so (one node table, nothing of the type in memory), else the
// partners are looked up as before. Event "batch::expand.ends_live".
// EXPLAIN's detail of the Expand ends in "ends by tables".
// VELKOR_LIVE_ENDS=0 plans none (the plan cache keys on it).
//
// Internal to the executor. Thread safety: one run, one thread.
#pragma once

#include "query/exec/batch/physical_plan.h"

namespace velkor::query::batch {

bool live_ends_enabled();

// Sets ExpandStage::live_ends on the Expands of `pipe` that may take their
// targets' presence from the tables.
void mark_live_ends(Pipeline& pipe);

}  // namespace velkor::query::batch
