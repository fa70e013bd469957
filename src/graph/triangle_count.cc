/*
 * Counts the triangles at each node and derives its clustering coefficient from them. Edges are
 * first directed from lower to higher rank, by degree and then position. For each node u the
 * forward neighbours are marked, and a marked node in the forward list of a neighbour v closes a
 * triangle.
 */
#include "graph/triangle_count.h"

#include "graph/undirected.h"

namespace velkor::graph {

std::optional<TriangleCounts> triangle_count(const GraphCopy& g, const StopCheck& stop) {
  const size_t n = g.node_count();
  UndirectedGraph und = undirected_neighbours(g);
  auto ranks_before = [&und](Pos a, Pos b) {
    uint64_t da = und.offsets[a + 1] - und.offsets[a];
    uint64_t db = und.offsets[b + 1] - und.offsets[b];
    return da != db ? da < db : a < b;
  };
  // Forward lists: each undirected edge once, towards the higher rank, so
  // high-degree nodes keep short lists.
  std::vector<uint64_t> fwd_offsets(n + 1, 0);
  for (Pos u = 0; u < n; ++u) {
    uint64_t c = 0;
    for (Pos v : und.of(u)) c += ranks_before(u, v) ? 1 : 0;
    fwd_offsets[u + 1] = fwd_offsets[u] + c;
  }
  std::vector<Pos> fwd(fwd_offsets[n]);
  for (Pos u = 0; u < n; ++u) {
    uint64_t at = fwd_offsets[u];
    for (Pos v : und.of(u)) {
      if (ranks_before(u, v)) fwd[at++] = v;
    }
  }

  TriangleCounts out;
  out.triangles.assign(n, 0);
  out.coefficient.assign(n, 0.0);
  constexpr Pos kNone = ~Pos{0};
  std::vector<Pos> mark(n, kNone);
  StepPoll poll(stop);
  for (Pos u = 0; u < n; ++u) {
    // Marks hold u itself, so those left by earlier nodes do not match and need no clearing.
    for (uint64_t i = fwd_offsets[u]; i < fwd_offsets[u + 1]; ++i) mark[fwd[i]] = u;
    for (uint64_t i = fwd_offsets[u]; i < fwd_offsets[u + 1]; ++i) {
      const Pos v = fwd[i];
      const uint64_t end = fwd_offsets[v + 1];
      for (uint64_t j = fwd_offsets[v]; j < end; ++j) {
        const Pos w = fwd[j];
        // Ranks rise from u to v to w, so a triangle is found once, from its lowest-ranked corner.
        if (mark[w] == u) {
          ++out.triangles[u];
          ++out.triangles[v];
          ++out.triangles[w];
        }
      }
      // The extra 1 counts the visit to v even when its forward list is empty.
      if (poll.steps(end - fwd_offsets[v] + 1)) return std::nullopt;
    }
  }
  for (Pos p = 0; p < n; ++p) {
    const uint64_t d = und.offsets[p + 1] - und.offsets[p];
    if (d < 2) continue;
    const double t = static_cast<double>(out.triangles[p]);
    const double df = static_cast<double>(d);
    // Triangles over possible neighbour pairs, d(d - 1) / 2: with 3 neighbours and 1 triangle, 2 /
    // 6 = 1/3.
    out.coefficient[p] = (t + t) / ((df - 1.0) * df);
  }
  return out;
}

}  // namespace velkor::graph
