// File: query/exec/batch/rows_laid_steps.h
//
// A binding Expand from many sources reads the type's relationships whole:
// as columns where it reads their properties (relationship_columns.h), else
// as the type's adjacency block (ids of both ends per relationship). Where
// the sources and the scanned targets are rows of the one node table and
// the step is laid out by those rows (storage/read/row_aligned_degrees.h,
// RowAlignedStep: four bytes a relationship), a source's relationships are
// the step's slice of its row, each target found by its partner row's
// place in the target scan: no block is built, and the columns are read
// without their ends (the asked property streams alone, where the table is
// large enough to be read by ranges). No key or partner id of the type is
// read or held, and no id is looked up per relationship.
//
// Chosen when the plan is made for a folding (not by slices) Expand, or a
// binding one reading no property of its relationship, of one type taken
// one way (EXPLAIN's detail "by rows"; VELKOR_EXPAND_BY_ROWS=0 plans none).
// A binding Expand reading its relationship's properties is listed by rows
// as rows_listing.h decides, under its own switch; both share the listing
// (expand_by_rows.cc). A
// run whose store does not lay the step out so (several tables, memory's
// writes, deletions) reads the columns or the block as before. An Expand
// that lays its step out so records "batch::expand.by_rows".
//
// Internal to the executor.
#pragma once

#include "query/exec/batch/physical_plan.h"

namespace velkor::query::batch {

// Whether such Expands are planned (VELKOR_EXPAND_BY_ROWS, default on);
// rows_listing.h's mark_rows_listings sets ExpandStage::by_rows.
bool expand_by_rows_enabled();

}  // namespace velkor::query::batch
