/*
 * Computes distances and hop counts from one source, by a priority queue when weighted and by a
 * plain queue otherwise. Both searches fill the same per-position vectors and append a node to
 * `reached` when it is first found. They count edges through StepPoll and drop the partial result
 * when told to stop.
 */
#include "graph/shortest_path.h"

#include <bit>
#include <deque>
#include <limits>
#include <queue>

namespace velkor::graph {
namespace {

// The IEEE 754 total order as a signed integer order.
int64_t total_order_key(double x) {
  int64_t bits = std::bit_cast<int64_t>(x);
  // Non-negative values keep their bits. For negative ones the mask flips all bits but the sign,
  // so a larger magnitude sorts lower; -0.0 becomes -1, just below the 0 of +0.0.
  return bits ^ static_cast<int64_t>(static_cast<uint64_t>(bits >> 63) >> 1);
}

struct Entry {
  double distance;
  Pos node;
};

std::optional<ShortestPaths> dijkstra(const GraphCopy& g, Pos source, const StopCheck& stop) {
  const size_t n = g.node_count();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  ShortestPaths out;
  out.distance.assign(n, kInf);
  out.hops.assign(n, 0);
  std::vector<uint8_t> has(n, 0);
  // priority_queue puts the greatest element on top, so "greater" here has to mean farther away.
  auto later = [&g](const Entry& a, const Entry& b) {
    int64_t ka = total_order_key(a.distance), kb = total_order_key(b.distance);
    if (ka != kb) return ka > kb;
    return g.nodes[a.node] > g.nodes[b.node];
  };
  std::priority_queue<Entry, std::vector<Entry>, decltype(later)> queue(later);
  out.distance[source] = 0.0;
  has[source] = 1;
  out.reached.push_back(source);
  queue.push(Entry{0.0, source});
  StepPoll poll(stop);
  while (!queue.empty()) {
    Entry top = queue.top();
    queue.pop();
    const Pos u = top.node;
    // An improved node is queued again and its old entry stays behind: queued at 10 and then at 2,
    // it is expanded at 2 and the 10 is dropped here.
    if (top.distance > out.distance[u]) continue;
    const uint64_t h = out.hops[u] + 1;
    const uint64_t end = g.offsets[u + 1];
    for (uint64_t e = g.offsets[u]; e < end; ++e) {
      const double w = g.weights[e];
      if (w < 0) continue;
      const Pos v = g.targets[e];
      const double candidate = w + top.distance;
      // An infinite candidate fails this test against the initial infinity, so such an edge does
      // not make its target reached.
      if (out.distance[v] > candidate) {
        if (!has[v]) {
          has[v] = 1;
          out.reached.push_back(v);
        }
        out.distance[v] = candidate;
        out.hops[v] = h;
        queue.push(Entry{candidate, v});
      }
      if (poll.step()) return std::nullopt;
    }
  }
  return out;
}

std::optional<ShortestPaths> bfs(const GraphCopy& g, Pos source, const StopCheck& stop) {
  const size_t n = g.node_count();
  ShortestPaths out;
  // Unreached nodes keep distance 0.0 here but infinity in dijkstra, so `reached` is what tells
  // them from the source.
  out.distance.assign(n, 0.0);
  out.hops.assign(n, 0);
  std::vector<uint8_t> visited(n, 0);
  visited[source] = 1;
  out.reached.push_back(source);
  StepPoll poll(stop);
  // `reached` doubles as the FIFO queue: nodes are appended when found.
  for (size_t head = 0; head < out.reached.size(); ++head) {
    // Copied by value and indexed by `head`, because the appends below may reallocate `reached`.
    const Pos u = out.reached[head];
    const double d = out.distance[u] + 1.0;
    const uint64_t h = out.hops[u] + 1;
    for (Pos v : g.out(u)) {
      if (!visited[v]) {
        visited[v] = 1;
        out.distance[v] = d;
        out.hops[v] = h;
        out.reached.push_back(v);
      }
      if (poll.step()) return std::nullopt;
    }
  }
  return out;
}

}  // namespace

// `source` must be a position below g.node_count(); it is used as an index without a check.
std::optional<ShortestPaths> shortest_paths(const GraphCopy& g, Pos source, bool weighted, const StopCheck& stop) {
  return weighted ? dijkstra(g, source, stop) : bfs(g, source, stop);
}

}  // namespace velkor::graph
