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

// Shared with the other seeks that stand in for a Filter over a NodeScan.
// Lists longer than this are answered by the scan whatever the store holds.
inline constexpr size_t kMaxSeekListLength = 4096;
// Whether `lookups` point reads cost more than the scan they replace.
bool scan_is_cheaper(const storage::Snapshot& snapshot, size_t lookups);
// The looked-up records (ascending ids, each once) as rows of the scan:
// those its pushed-down predicates keep, with only the properties it reads.
Rows scan_rows_of(const plan::NodeScan& scan, std::vector<storage::NodeRecord> records);

}  // namespace velkor::query::walker
