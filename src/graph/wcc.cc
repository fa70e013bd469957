/*
 * One pass merges the trees holding each edge's two ends; a second, valid only once all merges are
 * done, turns each position's root into a dense component number.
 */
#include "graph/wcc.h"

#include <utility>

namespace velkor::graph {
namespace {

Pos find_root(std::vector<Pos>& parent, Pos x) {
  while (parent[x] != x) {
    // Skips to the grandparent: climbing the chain 3, 2, 1, 0 leaves 3, 1, 0.
    parent[x] = parent[parent[x]];
    x = parent[x];
  }
  return x;
}

}  // namespace

std::optional<ComponentAssignment> weakly_connected_components(const GraphCopy& g, const StopCheck& stop) {
  const size_t n = g.node_count();
  std::vector<Pos> parent(n);
  std::vector<uint8_t> rank(n, 0);
  for (size_t i = 0; i < n; ++i) parent[i] = static_cast<Pos>(i);

  StepPoll union_poll(stop);
  for (Pos u = 0; u < n; ++u) {
    for (Pos v : g.out(u)) {
      Pos ru = find_root(parent, u);
      Pos rv = find_root(parent, v);
      if (ru != rv) {
        if (rank[ru] < rank[rv]) {
          parent[ru] = rv;
        } else if (rank[rv] < rank[ru]) {
          parent[rv] = ru;
        } else {
          parent[rv] = ru;
          // Only a tie can deepen the tree; rank r needs at least 2^r nodes, so uint8_t suffices.
          ++rank[ru];
        }
      }
      if (union_poll.step()) return std::nullopt;
    }
  }

  constexpr uint64_t kUnnumbered = ~uint64_t{0};
  std::vector<uint64_t> root_number(n, kUnnumbered);
  ComponentAssignment out;
  out.component.resize(n);
  StepPoll number_poll(stop);
  for (Pos p = 0; p < n; ++p) {
    Pos r = find_root(parent, p);
    // Numbers follow first meeting, not root order: roots 3, 3, 1 become 0, 0, 1.
    if (root_number[r] == kUnnumbered) root_number[r] = out.count++;
    out.component[p] = root_number[r];
    if (number_poll.step()) return std::nullopt;
  }
  return out;
}

}  // namespace velkor::graph
