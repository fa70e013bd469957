/*
 * Finds strongly connected components in one depth-first walk that keeps its own stack of frames.
 * Nodes get an index when first met and wait on component_stack until their component closes.
 * low[v] holds the smallest index found so far that v can reach among waiting nodes; it travels
 * back to the parent when v's frame is popped.
 */
#include "graph/scc.h"

#include <cassert>

namespace velkor::graph {

std::optional<ComponentAssignment> strongly_connected_components(const GraphCopy& g, const StopCheck& stop) {
  const size_t n = g.node_count();
  constexpr Pos kUnvisited = ~Pos{0};
  std::vector<Pos> index(n, kUnvisited);
  std::vector<Pos> low(n, 0);
  std::vector<uint8_t> on_stack(n, 0);
  ComponentAssignment out;
  out.component.assign(n, 0);
  std::vector<Pos> component_stack;
  struct Frame {
    Pos node;
    uint64_t next_edge;  // absolute offset into the out-edges
  };
  std::vector<Frame> walk;
  Pos next_index = 0;
  StepPoll poll(stop);

  for (Pos t = 0; t < n; ++t) {
    if (index[t] != kUnvisited) continue;
    walk.push_back(Frame{t, g.offsets[t]});
    index[t] = low[t] = next_index++;
    component_stack.push_back(t);
    on_stack[t] = 1;
    while (!walk.empty()) {
      Frame& top = walk.back();
      const Pos v = top.node;
      if (poll.step()) return std::nullopt;
      if (top.next_edge < g.offsets[v + 1]) {
        // next_edge moves on before the push below, which may reallocate `walk` and leave `top`
        // dangling.
        const Pos w = g.targets[top.next_edge++];
        if (index[w] == kUnvisited) {
          index[w] = low[w] = next_index++;
          component_stack.push_back(w);
          on_stack[w] = 1;
          walk.push_back(Frame{w, g.offsets[w]});
        } else if (on_stack[w] && index[w] < low[v]) {
          low[v] = index[w];
        }
        continue;
      }
      // Nothing under v reaches an earlier waiting node, so v and all above it on component_stack
      // form one component.
      if (low[v] == index[v]) {
        while (true) {
          assert(!component_stack.empty() && "scc stack non-empty at root");
          Pos x = component_stack.back();
          component_stack.pop_back();
          on_stack[x] = 0;
          out.component[x] = out.count;
          if (x == v) break;
        }
        ++out.count;
      }
      walk.pop_back();
      if (!walk.empty()) {
        Pos parent = walk.back().node;
        // If v's component has just closed, low[v] is v's own index, larger than the parent's, and
        // changes nothing.
        if (low[v] < low[parent]) low[parent] = low[v];
      }
    }
  }
  return out;
}

}  // namespace velkor::graph
