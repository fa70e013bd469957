// File: query/exec/paging.h
//
// SKIP and LIMIT as every executor applies them. Each route that pages
// (the row executor's sort and its streaming tops, the fused scan top-n,
// the limit-pushdown budget, the factorised executor, the write executor)
// asks this header which positions of its rows survive and how many
// leading rows it must rank or build, so they cannot disagree at the edges:
//
//   - SKIP at or beyond the number of rows keeps nothing;
//   - LIMIT 0 keeps nothing; kNoRowLimit keeps every row after the SKIP;
//   - SKIP + LIMIT saturates at kNoRowLimit, so no pair of counts (both
//     up to 2^64 - 1) wraps around.
//
// The counts are the resolved operands (eval_skip_limit): unsigned, with
// an absent LIMIT as kNoRowLimit.
//
// Pure functions; thread-safe. The span returned by page_span views the
// caller's storage and lives as long as it does.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace velkor::query {

// The resolved LIMIT of a clause that has none.
inline constexpr uint64_t kNoRowLimit = ~uint64_t{0};

// The positions [first, first + count) that SKIP and LIMIT keep.
struct Page {
  uint64_t first = 0;
  uint64_t count = 0;

  constexpr uint64_t end() const { return first + count; }
  constexpr bool empty() const { return count == 0; }
};

// The page of `rows` rows: empty, at position `rows`, when SKIP is not
// below `rows`; so `first` and `end()` never pass `rows`.
constexpr Page page_of(uint64_t rows, uint64_t skip, uint64_t limit) {
  if (skip >= rows) return Page{rows, 0};
  return Page{skip, std::min(rows - skip, limit)};
}

// How many leading rows decide the page: SKIP + LIMIT, saturating at
// kNoRowLimit (which then means every row).
constexpr uint64_t rows_wanted(uint64_t skip, uint64_t limit) {
  return limit > kNoRowLimit - skip ? kNoRowLimit : skip + limit;
}

// The kept part of `rows`, a view of the same elements.
template <class T>
std::span<T> page_span(std::span<T> rows, uint64_t skip, uint64_t limit) {
  const Page page = page_of(rows.size(), skip, limit);
  return rows.subspan(static_cast<size_t>(page.first), static_cast<size_t>(page.count));
}

// The kept rows of `rows`, moved out in order.
template <class T>
std::vector<T> take_page(std::vector<T> rows, uint64_t skip, uint64_t limit) {
  const Page page = page_of(rows.size(), skip, limit);
  if (page.first == 0 && page.count == rows.size()) return rows;
  std::vector<T> out;
  out.reserve(static_cast<size_t>(page.count));
  for (uint64_t i = page.first; i < page.end(); ++i) out.push_back(std::move(rows[static_cast<size_t>(i)]));
  return out;
}

}  // namespace velkor::query
