// File: query/exec/batch/tested_columns.h
//
// Columns of the scanned node that only the scan's tests read. The Filter
// right over a pipeline's node scan hands the scan its column tests
// (comparisons, IN, IS NULL against constants; text tests where the scan
// takes them) and skips them itself; a property that no other expression
// of the pipeline reads is then needed by nothing once the scan has tested
// it, and reading it again as values (for a text column, a second pass
// over every table building its strings) is spared.
//
// Decided when the plan is made: the compile counts how many expressions
// read each column (Pipeline::property_reads), and a column of the scanned
// node all of whose reads are conjuncts of that Filter of a column-test
// shape is marked (Pipeline::tested_only; EXPLAIN shows ", <name> tested
// only" on the scan). The values decide when the statement runs whether
// each such conjunct is a test the scan takes (a parameter that is no text
// is none): a marked column is left unread only where every conjunct that
// reads it was taken, and reads as null then (nothing reads it).
//
// A run that leaves one unread records "batch::scan.tested_column_unread".
// VELKOR_TESTED_COLUMNS_UNREAD=0 marks none.
//
// Internal to the executor.
#pragma once

#include <cstdint>
#include <vector>

#include "query/exec/batch/physical_plan.h"

namespace velkor::query::batch {

// Whether columns only the scan's tests read are marked
// (VELKOR_TESTED_COLUMNS_UNREAD, default on).
bool tested_columns_unread_enabled();

// Sets pipe.tested_only, per property column.
void mark_tested_only_columns(Pipeline& pipe);

// Per property column: whether the scan leaves it unread, given which
// conjuncts of the Filter over the scan it took (`pushed`, per conjunct;
// empty: none).
std::vector<uint8_t> unread_columns(const Pipeline& pipe, const std::vector<uint8_t>& pushed);

}  // namespace velkor::query::batch
