#include "graph/pagerank.h"

#include <algorithm>
#include <cmath>

namespace velkor::graph {
namespace {

// Target ranges of the in-edge build: each task reads every edge once and
// keeps its range's, so few tasks keep those reads few.
constexpr size_t kBuildRanges = 8;
// Node ranges of an iteration, balanced by nodes plus in-edges.
constexpr size_t kPullRanges = 64;

// Out-weights and which nodes are dangling.
struct Sources {
  std::vector<double> out_weight;
  std::vector<uint8_t> dangling;
};

Sources sources_of(const GraphCopy& g) {
  const size_t n = g.node_count();
  Sources out{std::vector<double>(n), std::vector<uint8_t>(n)};
  for (Pos u = 0; u < n; ++u) {
    double w = -0.0;
    for (double x : g.out_weights(u)) w += x;
    out.out_weight[u] = w;
    out.dangling[u] = g.out(u).empty() || w <= 0.0;
  }
  return out;
}

// The edges of non-dangling sources by target: the edges of target v are
// [offsets[v], offsets[v + 1]) in `sources` (and `weights`), by source
// position, then in out-list order, the order a push adds them in.
struct InEdges {
  std::vector<uint64_t> offsets;
  std::vector<Pos> sources;
  std::vector<double> weights;  // empty when every kept weight is 1.0
};

InEdges in_edges_of(const GraphCopy& g, const std::vector<uint8_t>& dangling, const TaskRunner& run_tasks) {
  const size_t n = g.node_count();
  InEdges in;
  in.offsets.assign(n + 1, 0);
  bool unit = true;
  for (Pos u = 0; u < n && unit; ++u) {
    if (dangling[u]) continue;
    for (double w : g.out_weights(u)) unit = unit && w == 1.0;
  }
  const size_t ranges = std::min(kBuildRanges, n);
  auto first_of = [&](size_t r) { return static_cast<Pos>(n * r / ranges); };
  // Each range counts its targets' edges into offsets[v + 1].
  run_all(run_tasks, ranges, [&](size_t r) {
    const Pos lo = first_of(r), hi = first_of(r + 1);
    for (Pos u = 0; u < n; ++u) {
      if (dangling[u]) continue;
      for (Pos v : g.out(u)) {
        if (v >= lo && v < hi) ++in.offsets[v + 1];
      }
    }
  });
  for (size_t v = 0; v < n; ++v) in.offsets[v + 1] += in.offsets[v];
  in.sources.resize(in.offsets[n]);
  if (!unit) in.weights.resize(in.offsets[n]);
  run_all(run_tasks, ranges, [&](size_t r) {
    const Pos lo = first_of(r), hi = first_of(r + 1);
    std::vector<uint64_t> next(in.offsets.begin() + lo, in.offsets.begin() + hi);
    for (Pos u = 0; u < n; ++u) {
      if (dangling[u]) continue;
      const uint64_t end = g.offsets[u + 1];
      for (uint64_t e = g.offsets[u]; e < end; ++e) {
        const Pos v = g.targets[e];
        if (v < lo || v >= hi) continue;
        const uint64_t at = next[v - lo]++;
        in.sources[at] = u;
        if (!unit) in.weights[at] = g.weights[e];
      }
    }
  });
  return in;
}

// Node range bounds of about equal nodes plus in-edges.
std::vector<Pos> pull_bounds(const InEdges& in, size_t n) {
  const uint64_t total = n + in.sources.size();
  std::vector<Pos> bounds{0};
  for (size_t r = 1; r < kPullRanges; ++r) {
    const uint64_t goal = total * r / kPullRanges;
    // The first v with v + offsets[v] >= goal.
    Pos lo = bounds.back(), hi = static_cast<Pos>(n);
    while (lo < hi) {
      const Pos mid = lo + (hi - lo) / 2;
      if (mid + in.offsets[mid] < goal) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    bounds.push_back(lo);
  }
  bounds.push_back(static_cast<Pos>(n));
  return bounds;
}

void push_iteration(const GraphCopy& g, const Sources& s, double d, double share, const std::vector<double>& cur,
                    std::vector<double>& next) {
  const size_t n = g.node_count();
  for (Pos u = 0; u < n; ++u) next[u] = share;
  for (Pos u = 0; u < n; ++u) {
    if (s.dangling[u]) continue;
    const double x = (cur[u] * d) / s.out_weight[u];
    const uint64_t end = g.offsets[u + 1];
    for (uint64_t e = g.offsets[u]; e < end; ++e) next[g.targets[e]] += g.weights[e] * x;
  }
}

}  // namespace

std::optional<PageRankResult> pagerank(const GraphCopy& g, const PageRankOptions& options, const StopCheck& stop,
                                       const TaskRunner& run_tasks) {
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
  const Sources s = sources_of(g);
  const bool spread = run_tasks && g.edge_count() >= options.spread_edges;
  InEdges in;
  std::vector<Pos> bounds;
  std::vector<double> share_of;  // per source: (score x d) / out-weight
  if (spread) {
    if (stop.stopped()) return std::nullopt;
    in = in_edges_of(g, s.dangling, run_tasks);
    bounds = pull_bounds(in, n);
    share_of.resize(n);
  }

  std::vector<double> next(n);
  double mass = -0.0;
  for (Pos u = 0; u < n; ++u) {
    if (s.dangling[u]) mass += result.scores[u];
  }
  for (uint64_t r = 1;; ++r) {
    if (stop.stopped()) return std::nullopt;
    std::vector<double>& cur = result.scores;
    const double share = ((mass * d) / nf) + base;
    if (spread) {
      run_all(run_tasks, bounds.size() - 1, [&](size_t k) {
        for (Pos u = bounds[k]; u < bounds[k + 1]; ++u) share_of[u] = s.dangling[u] ? 0.0 : (cur[u] * d) / s.out_weight[u];
      });
      run_all(run_tasks, bounds.size() - 1, [&](size_t k) {
        for (Pos v = bounds[k]; v < bounds[k + 1]; ++v) {
          double sum = share;
          const uint64_t end = in.offsets[v + 1];
          if (in.weights.empty()) {
            for (uint64_t e = in.offsets[v]; e < end; ++e) sum += share_of[in.sources[e]];
          } else {
            for (uint64_t e = in.offsets[v]; e < end; ++e) sum += in.weights[e] * share_of[in.sources[e]];
          }
          next[v] = sum;
        }
      });
    } else {
      push_iteration(g, s, d, share, cur, next);
    }
    double change = -0.0;
    mass = -0.0;
    for (Pos u = 0; u < n; ++u) {
      change += std::fabs(next[u] - cur[u]);
      if (s.dangling[u]) mass += next[u];
    }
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
