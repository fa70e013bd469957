/*
 * Searches and merges over degree entries in ascending key order, reading them in place. The
 * inclusion test splits its entries through in_parts, and the ranges share one atomic flag through
 * which a miss in one stops the others early.
 */
#include "query/exec/walker/degree_merges.h"

#include <algorithm>
#include <atomic>

namespace velkor::query::walker {

size_t first_not_below(const storage::PackedNodeDegrees& degrees, size_t from, size_t end, unsigned __int128 key) {
  for (size_t step = 0; step < 4; ++step, ++from) {
    if (from >= end || degrees.key(from) >= key) return from;
  }
  // With `from` 10 and four keys passed, low is 13; probes at 14, 16 and 20 double the stride. If
  // 20 is the first not below, the halving search covers 17 to 20.
  size_t low = from - 1;  // the last key stepped over, below `key`
  size_t bound = 1;
  while (low + bound < end && degrees.key(low + bound) < key) {
    low += bound;
    bound *= 2;
  }
  size_t high = std::min(low + bound, end);
  ++low;  // the answer lies in [low, high]
  while (low < high) {
    const size_t mid = low + (high - low) / 2;
    if (degrees.key(mid) < key) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  return low;
}

bool all_among(const storage::Snapshot& snapshot, const storage::PackedNodeDegrees& degrees,
               std::span<const core::NodeId> passing) {
  std::atomic<bool> all{true};
  in_parts(snapshot, degrees.size(), [&](size_t, size_t first, size_t end) {
    if (first == end) return;
    const unsigned __int128 start = degrees.key(first);
    // Each range finds its own place in `passing`, so ranges need nothing from one another.
    size_t j = static_cast<size_t>(
        std::lower_bound(passing.begin(), passing.end(), start,
                         [](const core::NodeId& id, unsigned __int128 key) { return key_of(id) < key; }) -
        passing.begin());
    for (size_t i = first; i < end; ++i) {
      // Looks at the shared flag once per 65536 entries, keeping the loop cheap.
      if ((i & 65535) == 0 && !all.load(std::memory_order_relaxed)) return;
      // Most partners are the next admitted node: equal bytes, no order.
      const core::NodeId node = degrees.node(i);
      if (j < passing.size() && passing[j] == node) {
        ++j;
        continue;
      }
      while (j < passing.size() && passing[j] < node) ++j;
      if (j == passing.size() || !(passing[j] == node)) {
        all.store(false, std::memory_order_relaxed);
        return;
      }
      ++j;
    }
  });
  return all.load();
}

}  // namespace velkor::query::walker
