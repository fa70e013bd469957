/*
 * Merges the lists through a min-heap that holds one entry, the current id, for each list not yet
 * exhausted. Each round pops the smallest id, appends it if it is new, and advances only the list
 * it came from.
 */
#include "query/exec/leapfrog/union_sorted_ids.h"

#include <queue>
#include <utility>

#include "query/exec/leapfrog/leapfrog_iter.h"

namespace velkor::query::leapfrog {

std::vector<core::NodeId> union_sorted_ids(std::span<const std::span<const core::NodeId>> lists) {
  std::vector<core::NodeId> out;
  if (lists.empty()) return out;
  std::vector<LeapfrogIter> iters;
  iters.reserve(lists.size());
  size_t total = 0;
  for (std::span<const core::NodeId> list : lists) {
    iters.emplace_back(list);
    total += list.size();
  }
  out.reserve(total);
  // Min-heap of (current id, list position); ties go to the earlier list.
  using Entry = std::pair<core::NodeId, size_t>;
  std::vector<Entry> storage;
  storage.reserve(lists.size());
  std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> heap(std::greater<Entry>(),
                                                                           std::move(storage));
  for (size_t i = 0; i < iters.size(); ++i) {
    if (!iters[i].at_end()) heap.emplace(iters[i].current(), i);
  }
  while (!heap.empty()) {
    auto [id, i] = heap.top();
    heap.pop();
    // Ids leave the heap in ascending order, so equal ones come out back to back and one
    // comparison drops them: {1, 3, 3} and {3, 5} give 1, 3, 5.
    if (out.empty() || out.back() != id) out.push_back(id);
    iters[i].next();
    if (!iters[i].at_end()) heap.emplace(iters[i].current(), i);
  }
  return out;
}

}  // namespace velkor::query::leapfrog
