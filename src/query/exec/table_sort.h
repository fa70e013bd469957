// File: query/exec/table_sort.h
//
// sorted_table_positions: the rows of a sealed SortKeyTable in ascending
// key order, each row's lead held beside its position so that most
// comparisons read neither the table nor the rows; rows of equal keys
// ordered by the caller's tie-break. A stable merge sort that gives up when
// the statement must stop (stoppable_sort.h).
//
//   auto order = sorted_table_positions(table, [](size_t a, size_t b) { return a < b; });
//
// Thread safety: as for the table read.
#pragma once

#include <vector>

#include "core/result.h"
#include "query/exec/exec_error.h"
#include "query/exec/sort_keys.h"
#include "query/exec/stoppable_sort.h"

namespace velkor::query {

// The positions 0..table.rows()-1 ordered by their keys, then by
// `tie_before(a, b)` (whether row a goes first among equal keys).
template <class TieBefore>
core::Result<std::vector<size_t>, ExecError> sorted_table_positions(const SortKeyTable& table, TieBefore tie_before) {
  struct Entry {
    uint64_t lead;
    size_t row;
    bool null;
  };
  std::vector<Entry> entries(table.rows());
  for (size_t r = 0; r < entries.size(); ++r) entries[r] = Entry{table.lead(r), r, table.lead_null(r)};
  const bool whole = table.lead_is_whole_key();
  auto stopped = merge_sort(entries, [&](const Entry& a, const Entry& b) {
    if (a.null != b.null) return b.null;
    if (a.lead != b.lead) return a.lead < b.lead;
    if (!whole) {
      if (const int order = table.compare(a.row, b.row)) return order < 0;
    }
    return tie_before(a.row, b.row);
  });
  if (stopped) return core::Err(std::move(*stopped));
  std::vector<size_t> order(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) order[i] = entries[i].row;
  return order;
}

}  // namespace velkor::query
