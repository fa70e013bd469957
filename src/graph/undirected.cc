/*
 * Builds the neighbour lists in two passes over the out-edges, one counting and one filling, then
 * sorts, deduplicates and packs them inside the same array.
 */
#include "graph/undirected.h"

#include <algorithm>

namespace velkor::graph {

UndirectedGraph undirected_neighbours(const GraphCopy& g) {
  const size_t n = g.node_count();
  std::vector<uint64_t> count(n + 1, 0);
  for (Pos u = 0; u < n; ++u) {
    for (Pos v : g.out(u)) {
      if (u == v) continue;
      ++count[u + 1];
      ++count[v + 1];
    }
  }
  // Prefix sums turn the counts into list starts: 2, 1, 1 become 0, 2, 3, 4.
  for (size_t i = 0; i < n; ++i) count[i + 1] += count[i];
  std::vector<Pos> all(count[n]);
  std::vector<uint64_t> fill(count.begin(), count.end() - 1);
  for (Pos u = 0; u < n; ++u) {
    for (Pos v : g.out(u)) {
      if (u == v) continue;
      all[fill[u]++] = v;
      all[fill[v]++] = u;
    }
  }
  UndirectedGraph out;
  out.offsets.assign(n + 1, 0);
  uint64_t write = 0;
  for (Pos u = 0; u < n; ++u) {
    auto begin = all.begin() + static_cast<ptrdiff_t>(count[u]);
    auto end = all.begin() + static_cast<ptrdiff_t>(count[u + 1]);
    std::sort(begin, end);
    auto last = std::unique(begin, end);
    // Lists only shrink, so the write index never passes the entry being read.
    for (auto it = begin; it != last; ++it) all[write++] = *it;
    out.offsets[u + 1] = write;
  }
  all.resize(write);
  all.shrink_to_fit();
  out.neighbours = std::move(all);
  return out;
}

}  // namespace velkor::graph
