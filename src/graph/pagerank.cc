#include "graph/pagerank.h"

#include <algorithm>
#include <cmath>

namespace velkor::graph {
namespace {

// Node ranges of the spread work, balanced by nodes plus edges.
constexpr size_t kRanges = 64;

// Bounds of kRanges node ranges of about equal nodes plus edges, over CSR
// offsets of `n` nodes holding `edges` in all (kRanges + 1 bounds).
template <class Offsets>
std::vector<Pos> balanced_bounds(const Offsets& offsets, size_t n, uint64_t edges) {
  const uint64_t total = n + edges;
  std::vector<Pos> bounds{0};
  for (size_t r = 1; r < kRanges; ++r) {
    const uint64_t goal = total * r / kRanges;
    // The first v with v + offsets[v] >= goal.
    Pos lo = bounds.back(), hi = static_cast<Pos>(n);
    while (lo < hi) {
      const Pos mid = lo + (hi - lo) / 2;
      if (mid + offsets[mid] < goal) {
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

// Source ranges of about equal edges.
std::vector<Pos> source_bounds(const GraphCopy& g) {
  return balanced_bounds(g.offsets, g.node_count(), g.edge_count());
}

// Out-weights and which nodes are dangling.
struct Sources {
  std::vector<double> out_weight;
  std::vector<uint8_t> dangling;
};

// Each node's sum is its own, in edge order, whoever computes it.
Sources sources_of(const GraphCopy& g, const std::vector<Pos>& bounds, const TaskRunner& run_tasks) {
  const size_t n = g.node_count();
  Sources out{std::vector<double>(n), std::vector<uint8_t>(n)};
  run_all(run_tasks, bounds.size() - 1, [&](size_t r) {
    for (Pos u = bounds[r]; u < bounds[r + 1]; ++u) {
      double w = -0.0;
      for (double x : g.out_weights(u)) w += x;
      out.out_weight[u] = w;
      out.dangling[u] = g.out(u).empty() || w <= 0.0;
    }
  });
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

// Built in three spread passes, each thread reading only its own share of
// the edges: source ranges count their edges per target bucket, then copy
// them bucket by bucket into one array (a bucket holds its edges in source
// order), then each bucket places its edges by target, keeping that order.
InEdges in_edges_of(const GraphCopy& g, const std::vector<Pos>& sources, const std::vector<uint8_t>& dangling,
                    const TaskRunner& run_tasks) {
  const size_t n = g.node_count();
  const uint64_t width = (n + kRanges - 1) / kRanges;  // targets per bucket
  std::vector<uint64_t> counts(kRanges * kRanges, 0);  // [source range][bucket]
  std::vector<uint8_t> units(kRanges, 1);
  run_all(run_tasks, kRanges, [&](size_t r) {
    uint64_t* row = counts.data() + r * kRanges;
    for (Pos u = sources[r]; u < sources[r + 1]; ++u) {
      if (dangling[u]) continue;
      for (Pos v : g.out(u)) ++row[v / width];
      for (double w : g.out_weights(u)) units[r] = units[r] && w == 1.0;
    }
  });
  const bool unit = std::find(units.begin(), units.end(), 0) == units.end();
  // Where each (source range, bucket) starts: bucket by bucket, ranges in order.
  std::vector<uint64_t> slots(kRanges * kRanges);
  std::vector<uint64_t> bucket_start(kRanges + 1, 0);
  uint64_t at = 0;
  for (size_t b = 0; b < kRanges; ++b) {
    bucket_start[b] = at;
    for (size_t r = 0; r < kRanges; ++r) {
      slots[r * kRanges + b] = at;
      at += counts[r * kRanges + b];
    }
  }
  bucket_start[kRanges] = at;
  std::vector<Pos> by_bucket_source(at), by_bucket_target(at);
  std::vector<double> by_bucket_weight(unit ? 0 : at);
  run_all(run_tasks, kRanges, [&](size_t r) {
    uint64_t* slot = slots.data() + r * kRanges;
    for (Pos u = sources[r]; u < sources[r + 1]; ++u) {
      if (dangling[u]) continue;
      const uint64_t end = g.offsets[u + 1];
      for (uint64_t e = g.offsets[u]; e < end; ++e) {
        const Pos v = g.targets[e];
        const uint64_t to = slot[v / width]++;
        by_bucket_source[to] = u;
        by_bucket_target[to] = v;
        if (!unit) by_bucket_weight[to] = g.weights[e];
      }
    }
  });
  InEdges in;
  in.offsets.assign(n + 1, 0);
  in.sources.resize(at);
  if (!unit) in.weights.resize(at);
  run_all(run_tasks, kRanges, [&](size_t b) {
    const uint64_t lo = std::min<uint64_t>(n, b * width), hi = std::min<uint64_t>(n, lo + width);
    if (lo == hi) return;
    // Each bucket writes the offsets of its own targets only.
    std::vector<uint64_t> next(hi - lo + 1, 0);
    for (uint64_t e = bucket_start[b]; e < bucket_start[b + 1]; ++e) ++next[by_bucket_target[e] - lo + 1];
    next[0] = bucket_start[b];
    for (uint64_t v = lo; v < hi; ++v) {
      next[v - lo + 1] += next[v - lo];
      in.offsets[v] = next[v - lo];
    }
    for (uint64_t e = bucket_start[b]; e < bucket_start[b + 1]; ++e) {
      const uint64_t to = next[by_bucket_target[e] - lo]++;
      in.sources[to] = by_bucket_source[e];
      if (!unit) in.weights[to] = by_bucket_weight[e];
    }
  });
  in.offsets[n] = at;
  return in;
}

// Node range bounds of about equal nodes plus in-edges.
std::vector<Pos> pull_bounds(const InEdges& in, size_t n) { return balanced_bounds(in.offsets, n, in.sources.size()); }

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

uint64_t pagerank_working_bytes(const GraphCopy& g, const PageRankOptions& options, bool spreads) {
  const uint64_t n = g.node_count();
  const uint64_t m = g.edge_count();
  // scores, next, out-weights and dangling flags.
  uint64_t bytes = n * (3 * sizeof(double) + sizeof(uint8_t));
  if (!spreads || m < options.spread_edges) return bytes;
  // share_of and the in-edge offsets; the lists (sources, weights) and,
  // while they are built, the by-bucket copies (source, target, weight),
  // counted as if some weight were not 1.0.
  bytes += n * (sizeof(double) + sizeof(uint64_t));
  bytes += m * (sizeof(Pos) + sizeof(double)) + m * (2 * sizeof(Pos) + sizeof(double));
  return bytes + 2 * kRanges * kRanges * sizeof(uint64_t);
}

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
  const bool spread = run_tasks && g.edge_count() >= options.spread_edges;
  const std::vector<Pos> source_ranges = spread ? source_bounds(g) : std::vector<Pos>{0, static_cast<Pos>(n)};
  const Sources s = sources_of(g, source_ranges, spread ? run_tasks : TaskRunner());
  InEdges in;
  std::vector<Pos> bounds;
  std::vector<double> share_of;  // per source: (score x d) / out-weight
  if (spread) {
    if (stop.stopped()) return std::nullopt;
    in = in_edges_of(g, source_ranges, s.dangling, run_tasks);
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
