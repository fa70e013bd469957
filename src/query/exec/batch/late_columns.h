// File: query/exec/batch/late_columns.h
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
// Chosen when the plan is made (mark_late_columns) for each Expand that
// binds or folds and reads a property of its relationship. Event
// "batch::expand.late_columns" when the columns are read so. EXPLAIN's
// detail of the Expand ends in "columns when many". VELKOR_LATE_COLUMNS=0
// plans none (the plan cache keys on it).
//
// Internal to the executor. Thread safety: one run, one thread.
#pragma once

#include "query/exec/batch/physical_plan.h"

namespace velkor::query::batch {

bool late_columns_enabled();

// Sets ExpandStage::late_columns on the Expands of `pipe` that may read
// their type's columns late.
void mark_late_columns(Pipeline& pipe);

}  // namespace velkor::query::batch
