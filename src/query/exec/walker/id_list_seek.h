// File: query/exec/walker/id_list_seek.h
//
// The id-list seek: a Filter directly over a NodeScan whose predicate has a
// conjunct `v._id IN e`, `id(v) IN e`, `elementId(v) IN e` or `v._id = e`
// (e reading no row) is answered by looking the ids up rather than by
// scanning. The filter's whole predicate is then applied to the looked-up
// rows, so the rows are exactly those the scan and filter give, in ascending
// id order. Internal to the executor.
#pragma once

#include <optional>

#include "query/exec/walker/run.h"

namespace velkor::query::walker {

// The Filter's rows by id lookups; none when the plan has another shape, or
// when e fails, is not a list, or names too many ids (then the scan answers).
std::optional<RowsResult> id_list_seek(Walker& w, const plan::Filter& op);

}  // namespace velkor::query::walker
