// File: query/exec/batch/rows_listing.h
//
// Relationships listed by rows: a binding Expand that reads its
// relationship's properties from the type's columns (relationship_columns.h)
// lists each source's relationships from the step laid out by the node
// table's rows (RowAlignedStep, row_aligned_degrees.h) instead of from the
// columns' keys and partners. The columns are then read without their
// ends: only the asked properties' streams (scan_edge_type_columns with
// `ends` false), not the type's whole table with a key and a partner id
// per relationship (a table small enough to be read whole comes with
// them, and is listed by rows alike). A source's relationships are its
// node table row's slice of the step; a relationship's target is its
// partner row's place in the target scan (the places the target tests
// already decided), its id that scan's id there; its values are the
// columns' at its position, the step and the columns listing the one
// table's relationships alike.
//
// Chosen when the plan is made (mark_rows_listings) where the Expand binds
// its relationship and target (no count, fold or slice fold), reads a
// property of the relationship and takes one named type one way. A step
// that closes a cycle (closing_steps.h) keeps, of its row's slice, the
// partners its closing node's list keeps (VELKOR_CLOSING_BY_ROWS=0 plans
// no such step by rows; the plan cache keys on it). At run time it needs what the step's layout needs (one node
// table holding every node, no relationship of the type in memory, no
// tombstone), sources from a scan of that table, the target scan the
// plan's estimates ask for, and as many sources as would read the type's
// columns whole (where the estimates would not scan the targets, they are
// scanned all the same when their label's ids cost a small part of the
// step's table read with its ends, VELKOR_ROWS_TARGET_SCANS=0 does not);
// short of any, the Expand reads the columns with their
// ends as before (the answers are the same). Event
// "batch::expand.relationships_by_rows". EXPLAIN's detail of the Expand
// ends in "relationships by rows". VELKOR_RELATIONSHIPS_BY_ROWS=0 plans
// none (the plan cache keys on it).
//
// Internal to the executor. Thread safety: one run, one thread.
#pragma once

#include "query/exec/batch/physical_plan.h"

namespace velkor::query::batch {

bool rows_listings_enabled();
// Whether a step closing a cycle may be listed by rows too
// (VELKOR_CLOSING_BY_ROWS, default on).
bool closing_rows_enabled();

// Marks the Expands of `pipe` that may list their relationships by rows:
// ExpandStage::rows_listing here, ExpandStage::by_rows for the folding
// steps and the binding ones reading no relationship property
// (rows_laid_steps.h). No step is marked both ways.
void mark_rows_listings(Pipeline& pipe);

}  // namespace velkor::query::batch
