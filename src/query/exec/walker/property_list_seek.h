// File: query/exec/walker/property_list_seek.h
//
// The property-list seek: a Filter directly over a labelled NodeScan whose
// predicate has a conjunct `v.p IN e` (e reading no row), where `p` is
// unique or indexed for the scan's label, is answered by one lookup per
// distinct element of e rather than by reading the label. The filter's
// whole predicate then runs over the looked-up rows, so the rows are those
// the scan and filter give, in ascending id order. Internal to the executor.
#pragma once

#include <optional>

#include "query/exec/walker/run.h"

namespace velkor::query::walker {

// The Filter's rows by property lookups; none when the plan has another
// shape, the property has no lookup, e fails or is not a list, or the list
// is long enough that the scan is cheaper (then the scan answers).
std::optional<RowsResult> property_list_seek(Walker& w, const plan::Filter& op);

// The same for a literal list the optimiser pushed into the scan itself
// (`v.p IN [...]` as one of its predicates): the scan's rows by lookups,
// or none when the scan reads them better.
std::optional<RowsResult> pushed_property_list_seek(Walker& w, const plan::NodeScan& scan);
// Whether pushed_property_list_seek may answer `scan` (so that a streamed
// scan leaves it to the scan's own dispatch).
bool may_seek_pushed_property_list(const storage::Snapshot& snapshot, const plan::NodeScan& scan);

}  // namespace velkor::query::walker
