/*
 * Counts both degrees in one walk over the out-lists: a list's length is its source's out-degree,
 * and its targets each raise their own in-degree.
 */
#include "graph/degree.h"

namespace velkor::graph {

std::optional<DegreeTable> degrees(const GraphCopy& g, const StopCheck& stop) {
  const size_t n = g.node_count();
  DegreeTable t;
  t.in_degrees.assign(n, 0);
  t.out_degrees.assign(n, 0);
  StepPoll poll(stop);
  for (Pos u = 0; u < n; ++u) {
    auto targets = g.out(u);
    t.out_degrees[u] = targets.size();
    for (Pos v : targets) {
      ++t.in_degrees[v];
      if (poll.step()) return std::nullopt;
    }
  }
  return t;
}

}  // namespace velkor::graph
