// File: query/exec/batch/scan_text_tests.h
//
// Text tests of the scanned node (`v.name STARTS WITH 'p1'`, ENDS WITH,
// CONTAINS, `=~` against a literal or parameter) in the Filter right over
// a pipeline's node scan go to the scan as column tests
// (walker/text_column_tests.h): each node table's column is tested once
// per distinct value, and no row is made for a node that fails. EXPLAIN
// shows the scan's detail with ", text tests". The Filter skips the
// conjuncts the scan decided, so none is tested twice.
//
// A run whose scan takes one records "batch::scan.text_column_test".
//
// Internal to the executor.
#pragma once

#include "query/exec/batch/physical_plan.h"

namespace velkor::query::batch {

// Sets pipe.scan_text_tests where the Filter over the scan holds a
// conjunct of that shape and the switch is on.
void mark_scan_text_tests(Pipeline& pipe);

}  // namespace velkor::query::batch
