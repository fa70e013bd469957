/*
 * Moves a cursor forward by doubling its stride until an id not less than the key, or the end,
 * bounds the answer, then bisects that bracket.
 */
#include "query/exec/leapfrog/leapfrog_iter.h"

#include <algorithm>
#include <limits>

namespace velkor::query::leapfrog {
namespace {

size_t saturating_add(size_t a, size_t b) {
  return a > std::numeric_limits<size_t>::max() - b ? std::numeric_limits<size_t>::max() : a + b;
}

}  // namespace

void leapfrog_seek(LeapfrogIter& iter, const core::NodeId& key) {
  std::span<const core::NodeId> ids = iter.ids_;
  const size_t start = iter.pos_;
  if (start >= ids.size() || !(ids[start] < key)) return;
  // Invariant: ids[lo] < key; the answer lies in (lo, hi].
  size_t lo = start;
  size_t hi = ids.size();
  size_t step = 1;
  for (size_t probe = saturating_add(start, 1); probe < ids.size();) {
    if (!(ids[probe] < key)) {
      hi = probe;
      break;
    }
    lo = probe;
    step = step > std::numeric_limits<size_t>::max() / 2 ? std::numeric_limits<size_t>::max() : step * 2;
    probe = saturating_add(start, step);
  }
  // From position 1 in {1, 3, 5, 7, 9, 11, 13, 15, 17} with key 13, the probes 2, 3 and 5 are too
  // small and 9 is past the end, so [5, 9) is bisected and gives 6.
  auto first = ids.begin() + static_cast<std::ptrdiff_t>(lo);
  auto last = ids.begin() + static_cast<std::ptrdiff_t>(hi);
  iter.pos_ = lo + static_cast<size_t>(std::partition_point(first, last, [&](const core::NodeId& id) {
                                          return id < key;
                                        }) - first);
}

}  // namespace velkor::query::leapfrog
