#include "graph/pagerank.h"

#include <cmath>

namespace velkor::graph {

std::optional<PageRankResult> pagerank(const GraphCopy& g, const PageRankOptions& options, const StopCheck& stop) {
  PageRankResult result;
  const size_t n = g.node_count();
  if (n == 0) {
    result.converged = true;
    return result;
  }
  const double nf = static_cast<double>(n);
  result.scores.assign(n, 1.0 / nf);
  if (options.max_iterations == 0) return result;

  const double d = options.damping;
  const double base = (1.0 - d) / nf;
  std::vector<double> out_weight(n);
  std::vector<uint8_t> dangling(n);
  for (Pos u = 0; u < n; ++u) {
    double w = -0.0;
    for (double x : g.out_weights(u)) w += x;
    out_weight[u] = w;
    dangling[u] = g.out(u).empty() || w <= 0.0;
  }

  std::vector<double> next(n);
  for (uint64_t r = 1;; ++r) {
    if (stop.stopped()) return std::nullopt;
    std::vector<double>& cur = result.scores;
    double mass = -0.0;
    for (Pos u = 0; u < n; ++u) {
      if (dangling[u]) mass += cur[u];
    }
    const double share = ((mass * d) / nf) + base;
    for (Pos u = 0; u < n; ++u) next[u] = share;
    for (Pos u = 0; u < n; ++u) {
      if (dangling[u]) continue;
      const double s = (cur[u] * d) / out_weight[u];
      const uint64_t end = g.offsets[u + 1];
      for (uint64_t e = g.offsets[u]; e < end; ++e) next[g.targets[e]] += g.weights[e] * s;
    }
    double change = -0.0;
    for (Pos u = 0; u < n; ++u) change += std::fabs(next[u] - cur[u]);
    cur.swap(next);
    if (options.tolerance > change) {
      result.iterations = r;
      result.converged = true;
      return result;
    }
    if (r == options.max_iterations) {
      result.iterations = r;
      return result;
    }
  }
}

}  // namespace velkor::graph
