// File: query/exec/batch/expand_reads.h
//
// How an Expand reads what the run meets, beyond what the estimates said
// when the plan was made: two choices, each marked when the plan is made
// and each under its own switch.
//
// Columns read late: an Expand that reads its relationship's properties
// decides when its run begins, from the plan's estimate of its sources and
// its first batch, whether to read the type's relationships whole as
// columns (relationship_columns.h) or each source's relationships as
// records. An estimate taken from average degrees misses a hub's rows
// below the step (a seed whose own degree is in the thousands), and the
// records then cost a merge of every table and a parse of each
// relationship's property map per source. Marked here, such an Expand
// counts the sources it lists node by node, per type and direction, and
// once they reach the reads that one read of the type's columns costs
// (the count that has the type's adjacency block built,
// AdjacencyCache::reads_before_build), reads the columns between two
// input batches and lists every later source from them; a slice fold
// decided without columns is decided again. Only speed changes: the
// columns hold each source's relationships as its record read does.
//
// Chosen when the plan is made (mark_expand_reads) for each Expand that
// binds or folds and reads a property of its relationship. Event
// "batch::expand.late_columns" when the columns are read so. EXPLAIN's
// detail of the Expand says "columns when many" after the step.
// VELKOR_LATE_COLUMNS=0
// plans none (the plan cache keys on it).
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
// Chosen when the plan is made (mark_expand_reads) for each Expand that
// reads no property of its target; at run time it holds only where the tables
// tell so (one node table, nothing of the type in memory), else the
// partners are looked up as before. Event "batch::expand.ends_live".
// EXPLAIN's detail of the Expand says "ends by tables" after the step.
// VELKOR_LIVE_ENDS=0 plans none (the plan cache keys on it).
//
// Internal to the executor. Thread safety: one run, one thread.
#pragma once

#include "query/exec/batch/physical_plan.h"

namespace velkor::query::batch {

bool late_columns_enabled();
bool live_ends_enabled();

// Sets ExpandStage::late_columns and ExpandStage::live_ends on the Expands
// of `pipe` that may read their type's columns late or take their
// targets' presence from the tables.
void mark_expand_reads(Pipeline& pipe);

}  // namespace velkor::query::batch
