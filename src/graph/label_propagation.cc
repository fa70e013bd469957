/*
 * Finds communities by letting nodes adopt the label most common among their neighbours, ignoring
 * edge direction. Labels start as positions and change in place, so later nodes in a pass already
 * see earlier changes. Passes end when nothing changes or the limit is reached, and the surviving
 * labels are then renumbered densely.
 */
#include "graph/label_propagation.h"

#include <vector>

#include "graph/undirected.h"

namespace velkor::graph {

std::optional<ComponentAssignment> label_propagation(const GraphCopy& g, uint64_t max_iterations,
                                                     const StopCheck& stop) {
  const size_t n = g.node_count();
  UndirectedGraph und = undirected_neighbours(g);
  std::vector<Pos> label(n);
  for (size_t i = 0; i < n; ++i) label[i] = static_cast<Pos>(i);

  // Counts per label for the node being visited; only touched entries are
  // reset afterwards.
  std::vector<uint32_t> count(n, 0);
  std::vector<Pos> touched;
  StepPoll poll(stop);
  for (uint64_t pass = 1; pass <= max_iterations; ++pass) {
    bool changed = false;
    for (Pos j = 0; j < n; ++j) {
      auto neighbours = und.of(j);
      if (neighbours.empty()) continue;
      uint32_t best = 0;
      for (Pos k : neighbours) {
        Pos l = label[k];
        if (count[l]++ == 0) touched.push_back(l);
        if (count[l] > best) best = count[l];
      }
      // A node whose label ties for the most keeps it. Otherwise the smallest tied label wins:
      // neighbours labelled 4, 4, 2, 2 turn a 7 into 2.
      if (count[label[j]] != best) {
        Pos smallest = ~Pos{0};
        for (Pos l : touched) {
          if (count[l] == best && l < smallest) smallest = l;
        }
        label[j] = smallest;
        changed = true;
      }
      // Clearing just the touched entries keeps a visit's cost tied to its neighbours, not to n.
      for (Pos l : touched) count[l] = 0;
      touched.clear();
      if (poll.step()) return std::nullopt;
    }
    if (!changed) break;
  }

  ComponentAssignment out;
  out.component.resize(n);
  constexpr uint64_t kUnnumbered = ~uint64_t{0};
  std::vector<uint64_t> number(n, kUnnumbered);
  for (Pos p = 0; p < n; ++p) {
    // Numbers follow first appearance by position: labels 2, 2, 1 become 0, 0, 1 with a count of
    // 2.
    if (number[label[p]] == kUnnumbered) number[label[p]] = out.count++;
    out.component[p] = number[label[p]];
  }
  return out;
}

}  // namespace velkor::graph
