// File: query/exec/stoppable_sort.h
//
// merge_sort: a stable bottom-up merge sort that gives up when the
// statement must stop (query/exec/stop_poll.h), testing the stop every few
// thousand elements moved, also inside one long merge. std::sort cannot be
// interrupted that way: a comparison that changed its answer midway would
// break its contract, and with it the bounds it keeps.
//
//   if (auto stop = merge_sort(items, [](const T& a, const T& b) { return a < b; })) ...
//
// Thread safety: as for the vector sorted.
#pragma once

#include <algorithm>
#include <optional>
#include <vector>

#include "query/exec/stop_poll.h"

namespace velkor::query {

// Sorts `items` stably: `before(a, b)` says a must come before b. Gives up,
// leaving `items` in some order, and returns the stop when the statement
// must stop.
template <class T, class Before>
std::optional<ExecError> merge_sort(std::vector<T>& items, Before before) {
  const size_t n = items.size();
  std::vector<T> scratch(n);
  StopPoll poll;
  for (size_t width = 1; width < n; width *= 2) {
    for (size_t lo = 0; lo < n; lo += 2 * width) {
      size_t mid = std::min(lo + width, n), hi = std::min(lo + 2 * width, n);
      size_t a = lo, b = mid, k = lo;
      while (a < mid && b < hi) {
        if ((k & (StopPoll::kStride - 1)) == 0) {
          if (auto stop = poll.steps(StopPoll::kStride)) return stop;
        }
        // Take from the right run only when it must come first: ties keep
        // the left (earlier) element, which makes the sort stable.
        if (before(items[b], items[a])) scratch[k++] = items[b++];
        else scratch[k++] = items[a++];
      }
      while (a < mid) scratch[k++] = items[a++];
      while (b < hi) scratch[k++] = items[b++];
    }
    items.swap(scratch);
  }
  return std::nullopt;
}

}  // namespace velkor::query
