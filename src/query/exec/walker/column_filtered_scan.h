// File: query/exec/walker/column_filtered_scan.h
//
// A Filter directly over a NodeScan that reads only some properties, whose
// predicate is a conjunction of tests of the scanned node's plain
// properties against parameters or literals (`v.p > $x`, `v.p IN $names`,
// `$x = v.p`): the tests run on the scan's property columns, and only the
// nodes that pass become rows. The scan and filter would build a row for
// every node of the label and drop most of them; here a node that fails is
// never built.
//
// The tests are the scan's own pushed-down predicates (property_predicate.h),
// which keep exactly the rows the evaluator's comparisons keep; a list of
// texts is looked up by hash rather than element by element. A value the
// predicates cannot take (null, a list with a null or a non-scalar, a
// missing parameter) leaves the Filter to the general path. Rows come in
// ascending id order, as the scan gives them. Internal to the executor.
#pragma once

#include <optional>

#include "query/exec/walker/run.h"

namespace velkor::query::walker {

// None when the plan has another shape (the caller runs the scan and the
// Filter as usual).
std::optional<RowsResult> column_filtered_scan(Walker& w, const plan::Filter& op);

}  // namespace velkor::query::walker
