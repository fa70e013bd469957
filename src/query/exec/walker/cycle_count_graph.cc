#include "query/exec/walker/cycle_count_graph.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <memory>
#include <mutex>

namespace velkor::query::walker {
namespace {

using Wide = unsigned __int128;

constexpr uint32_t kPollEvery = 4096;
constexpr size_t kTasks = 256;
// Scratch arrays made before the counting tasks start (as many as the
// client's scan threads).
constexpr size_t kReadyScratch = 8;

// x (x - 1) ... (x - k + 1): the ways to take k of x relationships in order.
uint64_t falling(uint64_t x, uint32_t k) {
  uint64_t out = 1;
  for (uint32_t i = 0; i < k; ++i) {
    if (x < i) return 0;
    out *= x - i;
  }
  return out;
}

uint64_t clamp(Wide x) {
  constexpr uint64_t most = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  return x > most ? most : static_cast<uint64_t>(x);
}

// Asks `stop` at its first step and then every kPollEvery steps; once it
// said stop, every task sees it.
class Poll {
 public:
  Poll(const CycleStop& stop, std::atomic<bool>& stopped) : stop_(stop), stopped_(stopped) {}
  bool steps(uint64_t n) {
    count_ += n;
    if (count_ < kPollEvery) return false;
    count_ = 0;
    if (stopped_.load(std::memory_order_relaxed)) return true;
    if (stop_ && stop_()) {
      stopped_.store(true, std::memory_order_relaxed);
      return true;
    }
    return false;
  }

 private:
  const CycleStop& stop_;
  std::atomic<bool>& stopped_;
  uint64_t count_ = kPollEvery;
};

// One or two arrays of a word per node for the counting tasks, kept between
// tasks: a task takes a set (zero, as every finished task leaves them)
// and gives it back, so no more are made than tasks run at once. A task
// that stopped midway keeps its set out of the pool.
class ScratchPool {
 public:
  using Arrays = std::array<std::vector<uint64_t>, 2>;
  // `ready` sets are made here, on the calling thread, for the tasks that
  // run at once.
  ScratchPool(uint32_t nodes, size_t ready, size_t width) : nodes_(nodes), width_(width) {
    for (size_t i = 0; i < ready; ++i) free_.push_back(make());
  }
  std::unique_ptr<Arrays> take() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!free_.empty()) {
        std::unique_ptr<Arrays> arrays = std::move(free_.back());
        free_.pop_back();
        return arrays;
      }
    }
    return make();
  }
  std::unique_ptr<Arrays> make() const {
    auto arrays = std::make_unique<Arrays>();
    for (size_t i = 0; i < width_; ++i) (*arrays)[i].assign(nodes_, 0);
    return arrays;
  }
  void give(std::unique_ptr<Arrays> arrays) {
    std::lock_guard<std::mutex> lock(mutex_);
    free_.push_back(std::move(arrays));
  }

 private:
  uint32_t nodes_;
  size_t width_;  // the arrays made: 1 or 2
  std::mutex mutex_;
  std::vector<std::unique_ptr<Arrays>> free_;
};

}  // namespace

uint64_t CycleCountGraph::build_bytes(uint64_t nodes, uint64_t edges) {
  // Two list entries per relationship: the packed raw entries (8 bytes) and
  // the final ones (6 bytes); per node offsets, ranks and counts.
  return edges * 2 * (sizeof(uint64_t) + sizeof(uint32_t) + 2) + nodes * 48;
}

uint64_t CycleCountGraph::bytes() const {
  return offsets_.capacity() * sizeof(uint64_t) + neighbours_.capacity() * sizeof(uint32_t) + out_.capacity() +
         in_.capacity() + loops_.capacity() * sizeof(uint32_t) + lower_.capacity() * sizeof(uint32_t);
}

std::optional<CycleCountGraph> CycleCountGraph::build(uint32_t nodes, std::span<const Edge> edges,
                                                      const CycleTaskRunner& run_tasks) {
  CycleCountGraph g;
  const uint32_t n = nodes;
  g.n_ = n;
  g.loops_.assign(n, 0);
  // Each relationship once at each end: (neighbour << 1) | (1 when it runs
  // from the neighbour), sorted per node so a neighbour's entries meet.
  // Counted and placed by slices of the relationships in parallel (the
  // order within a node is then any: it is sorted next).
  const size_t slices = std::max<size_t>(1, std::min<size_t>(kTasks, edges.size() / 65536));
  auto slice = [&](size_t t) { return edges.subspan(edges.size() * t / slices, edges.size() * (t + 1) / slices - edges.size() * t / slices); };
  auto bump = [](uint64_t& counter) { return std::atomic_ref<uint64_t>(counter).fetch_add(1, std::memory_order_relaxed); };
  std::vector<uint64_t> start(static_cast<size_t>(n) + 1, 0);
  std::vector<uint64_t> loops(n, 0);
  run_tasks(slices, [&](size_t t) {
    for (const Edge& e : slice(t)) {
      if (e.src == e.dst) {
        bump(loops[e.src]);
        continue;
      }
      bump(start[e.src + 1]);
      bump(start[e.dst + 1]);
    }
  });
  for (uint32_t u = 0; u < n; ++u) {
    start[u + 1] += start[u];
    g.loops_[u] = static_cast<uint32_t>(std::min<uint64_t>(loops[u], std::numeric_limits<uint32_t>::max()));
    g.any_loop_ = g.any_loop_ || loops[u] != 0;
  }
  std::vector<uint64_t>().swap(loops);
  std::vector<uint64_t> raw(start[n]);
  {
    std::vector<uint64_t> cursor(start.begin(), start.end() - 1);
    run_tasks(slices, [&](size_t t) {
      for (const Edge& e : slice(t)) {
        if (e.src == e.dst) continue;
        raw[bump(cursor[e.src])] = static_cast<uint64_t>(e.dst) << 1;
        raw[bump(cursor[e.dst])] = (static_cast<uint64_t>(e.src) << 1) | 1;
      }
    });
  }
  // Ranges of positions with about equal entries, for the per-node passes.
  const size_t tasks = std::max<size_t>(1, std::min<size_t>(kTasks, n / 64));
  std::vector<uint32_t> bounds(tasks + 1, n);
  bounds[0] = 0;
  for (size_t t = 1, u = 0; t < tasks; ++t) {
    const uint64_t want = start[n] / tasks * t;
    while (u < n && start[u] < want) ++u;
    bounds[t] = static_cast<uint32_t>(u);
  }
  std::vector<uint32_t> distinct(n, 0);
  std::atomic<bool> too_many{false};
  run_tasks(tasks, [&](size_t t) {
    for (uint32_t u = bounds[t]; u < bounds[t + 1]; ++u) {
      auto first = raw.begin() + static_cast<std::ptrdiff_t>(start[u]);
      auto last = raw.begin() + static_cast<std::ptrdiff_t>(start[u + 1]);
      std::sort(first, last);
      uint32_t count = 0;
      for (auto it = first; it != last; ++it) {
        if (it == first || (*it >> 1) != (*(it - 1) >> 1)) ++count;
      }
      distinct[u] = count;
    }
  });
  // Ranks: fewest neighbours first, ties by position (a counting sort).
  uint32_t most = 0;
  for (uint32_t d : distinct) most = std::max(most, d);
  std::vector<uint32_t> by_rank(n);
  {
    std::vector<uint32_t> at(static_cast<size_t>(most) + 2, 0);
    for (uint32_t d : distinct) ++at[d + 1];
    for (size_t d = 0; d + 1 < at.size(); ++d) at[d + 1] += at[d];
    for (uint32_t u = 0; u < n; ++u) by_rank[at[distinct[u]]++] = u;
  }
  std::vector<uint32_t> rank(n);
  for (uint32_t r = 0; r < n; ++r) rank[by_rank[r]] = r;
  g.offsets_.assign(static_cast<size_t>(n) + 1, 0);
  for (uint32_t r = 0; r < n; ++r) g.offsets_[r + 1] = g.offsets_[r] + distinct[by_rank[r]];
  {
    std::vector<uint32_t> loops(n);
    for (uint32_t u = 0; u < n; ++u) loops[rank[u]] = g.loops_[u];
    g.loops_ = std::move(loops);
  }
  const uint64_t entries = g.offsets_[n];
  g.neighbours_.resize(entries);
  g.out_.resize(entries);
  g.in_.resize(entries);
  g.lower_.assign(n, 0);
  // By rank now, ranges of about equal entries again.
  std::vector<uint32_t> rank_bounds(tasks + 1, n);
  rank_bounds[0] = 0;
  for (size_t t = 1, r = 0; t < tasks; ++t) {
    const uint64_t want = entries / tasks * t;
    while (r < n && g.offsets_[r] < want) ++r;
    rank_bounds[t] = static_cast<uint32_t>(r);
  }
  run_tasks(tasks, [&](size_t t) {
    std::vector<uint64_t> packed;
    for (uint32_t r = rank_bounds[t]; r < rank_bounds[t + 1]; ++r) {
      const uint32_t u = by_rank[r];
      packed.clear();
      uint64_t i = start[u];
      while (i < start[u + 1]) {
        const uint64_t neighbour = raw[i] >> 1;
        uint32_t out = 0, in = 0;
        for (; i < start[u + 1] && (raw[i] >> 1) == neighbour; ++i) ++((raw[i] & 1) != 0 ? in : out);
        if (out > 255 || in > 255) {
          too_many.store(true, std::memory_order_relaxed);
          return;
        }
        packed.push_back((static_cast<uint64_t>(rank[neighbour]) << 16) | (out << 8) | in);
      }
      std::sort(packed.begin(), packed.end());
      const uint64_t base = g.offsets_[r];
      uint32_t lower = 0;
      for (size_t j = 0; j < packed.size(); ++j) {
        const auto neighbour = static_cast<uint32_t>(packed[j] >> 16);
        g.neighbours_[base + j] = neighbour;
        g.out_[base + j] = static_cast<uint8_t>(packed[j] >> 8);
        g.in_[base + j] = static_cast<uint8_t>(packed[j]);
        if (neighbour < r) ++lower;
      }
      g.lower_[r] = lower;
    }
  });
  if (too_many.load()) return std::nullopt;
  return g;
}

std::vector<uint32_t> CycleCountGraph::split_by_cost(const std::function<uint64_t(uint32_t)>& cost) const {
  std::vector<uint64_t> prefix(static_cast<size_t>(n_) + 1, 0);
  for (uint32_t u = 0; u < n_; ++u) prefix[u + 1] = prefix[u] + cost(u) + 1;
  const size_t tasks = std::max<size_t>(1, std::min<size_t>(kTasks, n_));
  std::vector<uint32_t> bounds{0};
  for (size_t t = 1, u = 0; t < tasks; ++t) {
    const uint64_t want = prefix[n_] / tasks * t;
    while (u < n_ && prefix[u] < want) ++u;
    if (u > bounds.back()) bounds.push_back(static_cast<uint32_t>(u));
  }
  if (bounds.back() != n_) bounds.push_back(n_);
  return bounds;
}

std::optional<uint64_t> CycleCountGraph::count_triangles(const TrianglePlacements& relations,
                                                         const CycleTaskRunner& run_tasks,
                                                         const CycleStop& stop) const {
  return distinct_triangles(run_tasks, stop, nullptr, &relations);
}

std::optional<uint64_t> CycleCountGraph::distinct_triangles(const CycleTaskRunner& run_tasks, const CycleStop& stop,
                                                            std::vector<uint64_t>* per_node,
                                                            const TrianglePlacements* placements) const {
  static constexpr uint8_t kOrders[6][3] = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
  // Node u marks its lower neighbours, then scans the lower neighbours of
  // each: the work of u is the sum of those lists.
  const std::vector<uint32_t> bounds = split_by_cost([&](uint32_t u) {
    uint64_t cost = lower_[u];
    for (uint64_t j = offsets_[u]; j < offsets_[u] + lower_[u]; ++j) cost += lower_[neighbours_[j]];
    return cost;
  });
  std::vector<uint64_t> partial(bounds.size() - 1, 0);
  std::atomic<bool> stopped{false};
  if (per_node != nullptr) per_node->assign(n_, 0);
  ScratchPool pool(n_, std::min<size_t>(partial.size(), kReadyScratch), 1);
  run_tasks(partial.size(), [&](size_t t) {
    Poll poll(stop, stopped);
    std::unique_ptr<ScratchPool::Arrays> scratch = pool.take();
    std::vector<uint64_t>& mark = (*scratch)[0];  // 1 + the place in u's list
    uint64_t sum = 0;
    for (uint32_t u = bounds[t]; u < bounds[t + 1]; ++u) {
      const uint64_t base = offsets_[u];
      const uint32_t lower = lower_[u];
      if (lower < 2) continue;
      for (uint32_t j = 0; j < lower; ++j) mark[neighbours_[base + j]] = j + 1;
      for (uint32_t j = 0; j < lower; ++j) {
        const uint32_t v = neighbours_[base + j];
        const uint64_t v_base = offsets_[v];
        const uint32_t v_lower = lower_[v];
        if (poll.steps(v_lower + 1)) return;
        for (uint32_t k = 0; k < v_lower; ++k) {
          const uint32_t w = neighbours_[v_base + k];
          const uint64_t at = mark[w];
          if (at == 0) continue;
          const uint64_t uw = base + at - 1;
          uint64_t weight = 0;
          if (placements == nullptr) {
            // u -> v -> w -> u, and u -> w -> v -> u.
            weight = uint64_t{out_[base + j]} * out_[v_base + k] * in_[uw] +
                     uint64_t{out_[uw]} * in_[v_base + k] * in_[base + j];
          } else {
            // m[i][j]: relationships from corner i to corner j (u, v, w).
            const uint64_t m[3][3] = {{0, out_[base + j], out_[uw]},
                                      {in_[base + j], 0, out_[v_base + k]},
                                      {in_[uw], in_[v_base + k], 0}};
            for (const auto& order : kOrders) {
              uint64_t product = 1;
              for (const auto& [from, to] : *placements) product *= m[order[from]][order[to]];
              weight += product;
            }
          }
          sum += weight;
          if (per_node != nullptr && weight != 0) {
            std::atomic_ref<uint64_t>((*per_node)[u]).fetch_add(weight, std::memory_order_relaxed);
            std::atomic_ref<uint64_t>((*per_node)[v]).fetch_add(weight, std::memory_order_relaxed);
            std::atomic_ref<uint64_t>((*per_node)[w]).fetch_add(weight, std::memory_order_relaxed);
          }
        }
      }
      for (uint32_t j = 0; j < lower; ++j) mark[neighbours_[base + j]] = 0;
    }
    partial[t] = sum;
    pool.give(std::move(scratch));
  });
  if (stopped.load()) return std::nullopt;
  uint64_t total = 0;
  for (uint64_t p : partial) total += p;
  return total;
}

std::optional<uint64_t> CycleCountGraph::distinct_four_cycles(const CycleTaskRunner& run_tasks,
                                                              const CycleStop& stop) const {
  // From h, through each lower neighbour p, to the nodes q of p's list
  // ranked below h: at most p's whole list.
  const std::vector<uint32_t> bounds = split_by_cost([&](uint32_t h) {
    uint64_t cost = lower_[h];
    for (uint64_t j = offsets_[h]; j < offsets_[h] + lower_[h]; ++j) {
      const uint32_t p = neighbours_[j];
      cost += offsets_[p + 1] - offsets_[p];
    }
    return cost;
  });
  std::vector<Wide> partial(bounds.size() - 1, 0);
  std::atomic<bool> stopped{false};
  ScratchPool pool(n_, std::min<size_t>(partial.size(), kReadyScratch), 2);
  run_tasks(partial.size(), [&](size_t t) {
    Poll poll(stop, stopped);
    std::unique_ptr<ScratchPool::Arrays> scratch = pool.take();
    std::vector<uint64_t>& forward = (*scratch)[0];   // walks h -> p -> q, by q
    std::vector<uint64_t>& backward = (*scratch)[1];  // walks q -> r -> h, by q
    std::vector<uint32_t> touched;
    Wide sum = 0;
    for (uint32_t h = bounds[t]; h < bounds[t + 1]; ++h) {
      const uint64_t base = offsets_[h];
      const uint32_t lower = lower_[h];
      if (lower < 2) continue;
      Wide same_middle = 0;  // the walks with p = r
      for (uint32_t j = 0; j < lower; ++j) {
        const uint32_t p = neighbours_[base + j];
        const uint64_t to_p = out_[base + j], from_p = in_[base + j];
        const uint64_t p_end = offsets_[p + 1];
        uint64_t k = offsets_[p];
        for (; k < p_end; ++k) {
          const uint32_t q = neighbours_[k];
          if (q >= h) break;
          const uint64_t there = to_p * out_[k];
          const uint64_t back = from_p * in_[k];
          if (there == 0 && back == 0) continue;
          if (forward[q] == 0 && backward[q] == 0) touched.push_back(q);
          forward[q] += there;
          backward[q] += back;
          same_middle += Wide{there} * back;
        }
        if (poll.steps(k - offsets_[p] + 1)) return;
      }
      Wide closed = 0;
      for (uint32_t q : touched) {
        closed += Wide{forward[q]} * backward[q];
        forward[q] = backward[q] = 0;
      }
      touched.clear();
      sum += closed - same_middle;
    }
    partial[t] = sum;
    pool.give(std::move(scratch));
  });
  if (stopped.load()) return std::nullopt;
  Wide total = 0;
  for (Wide p : partial) total += p;
  return clamp(total);
}

std::optional<uint64_t> CycleCountGraph::count_four_cliques(const Placements& relations,
                                                            const CycleTaskRunner& run_tasks,
                                                            const CycleStop& stop) const {
  // The 24 placements of the clique's nodes on the pattern's places.
  std::vector<std::array<uint8_t, 4>> placements;
  std::array<uint8_t, 4> order{0, 1, 2, 3};
  do placements.push_back(order);
  while (std::next_permutation(order.begin(), order.end()));
  // From u, the highest-ranked: its lower neighbours marked; per lower
  // neighbour v, the common lower neighbours marked again; per such w, its
  // lower neighbours that are common too.
  const std::vector<uint32_t> bounds = split_by_cost([&](uint32_t u) {
    uint64_t cost = lower_[u];
    for (uint64_t j = offsets_[u]; j < offsets_[u] + lower_[u]; ++j) cost += lower_[neighbours_[j]];
    return cost;
  });
  std::vector<Wide> partial(bounds.size() - 1, 0);
  std::atomic<bool> stopped{false};
  ScratchPool pool(n_, std::min<size_t>(partial.size(), kReadyScratch), 2);
  run_tasks(partial.size(), [&](size_t t) {
    Poll poll(stop, stopped);
    std::unique_ptr<ScratchPool::Arrays> scratch = pool.take();
    std::vector<uint64_t>& in_u = (*scratch)[0];  // 1 + the place in u's list
    std::vector<uint64_t>& in_v = (*scratch)[1];  // 1 + the place in v's list, common ones only
    std::vector<uint32_t> common;
    Wide sum = 0;
    // m[i][j]: relationships from node i to node j of the clique.
    uint64_t m[4][4] = {};
    auto set_pair = [&](int i, int j, uint64_t entry) {
      m[i][j] = out_[entry];
      m[j][i] = in_[entry];
    };
    for (uint32_t u = bounds[t]; u < bounds[t + 1]; ++u) {
      const uint64_t u_base = offsets_[u];
      const uint32_t u_lower = lower_[u];
      if (u_lower < 3) continue;
      for (uint32_t j = 0; j < u_lower; ++j) in_u[neighbours_[u_base + j]] = j + 1;
      for (uint32_t j = 0; j < u_lower; ++j) {
        const uint32_t v = neighbours_[u_base + j];
        const uint64_t v_base = offsets_[v];
        common.clear();
        for (uint32_t k = 0; k < lower_[v]; ++k) {
          const uint32_t w = neighbours_[v_base + k];
          if (in_u[w] != 0) {
            common.push_back(k);
            in_v[w] = k + 1;
          }
        }
        if (poll.steps(lower_[v] + 1)) return;
        for (uint32_t k : common) {
          const uint32_t w = neighbours_[v_base + k];
          const uint64_t w_base = offsets_[w];
          if (poll.steps(lower_[w] + 1)) return;
          for (uint32_t l = 0; l < lower_[w]; ++l) {
            const uint32_t x = neighbours_[w_base + l];
            if (in_v[x] == 0) continue;
            // u > v > w > x, places 0..3.
            set_pair(0, 1, u_base + j);
            set_pair(0, 2, u_base + in_u[w] - 1);
            set_pair(0, 3, u_base + in_u[x] - 1);
            set_pair(1, 2, v_base + k);
            set_pair(1, 3, v_base + in_v[x] - 1);
            set_pair(2, 3, w_base + l);
            for (const auto& place : placements) {
              uint64_t product = 1;
              for (const auto& [from, to] : relations) {
                product *= m[place[from]][place[to]];
                if (product == 0) break;
              }
              sum += product;
            }
          }
        }
        for (uint32_t k : common) in_v[neighbours_[v_base + k]] = 0;
      }
      for (uint32_t j = 0; j < u_lower; ++j) in_u[neighbours_[u_base + j]] = 0;
    }
    partial[t] = sum;
    pool.give(std::move(scratch));
  });
  if (stopped.load()) return std::nullopt;
  Wide total = 0;
  for (Wide p : partial) total += p;
  return clamp(total);
}

std::optional<uint64_t> CycleCountGraph::count_cycles(uint32_t k, const CycleTaskRunner& run_tasks,
                                                      const CycleStop& stop) const {
  if (k != 3 && k != 4) return std::nullopt;
  // Per node: the reciprocal pairs' weights (a -> b -> a), their squares,
  // the pairs of relationships both ways twice (a -> b -> a -> b -> a), and
  // the loops of both ends of a reciprocal pair.
  Wide reciprocal_loop = 0;  // sum over a of s_a * R_a
  Wide two_loops = 0;        // sum over a of ff(s_a, 2) * R_a
  Wide loop_pairs = 0;       // sum over ordered pairs of P(a, b) s_a s_b
  Wide petals = 0;           // sum over a of R_a^2 - Q_a
  Wide back_and_forth = 0;   // sum over ordered pairs of ff(m(a,b), 2) ff(m(b,a), 2)
  Wide loops_alone = 0;
  for (uint32_t a = 0; a < n_; ++a) {
    Wide reciprocal = 0, squares = 0;
    const uint64_t s = loops_[a];
    for (uint64_t j = offsets_[a]; j < offsets_[a + 1]; ++j) {
      const uint64_t pair = uint64_t{out_[j]} * in_[j];
      if (pair == 0) continue;
      reciprocal += pair;
      squares += Wide{pair} * pair;
      back_and_forth += Wide{falling(out_[j], 2)} * falling(in_[j], 2);
      if (s != 0) loop_pairs += Wide{pair} * s * loops_[neighbours_[j]];
    }
    petals += reciprocal * reciprocal - squares;
    reciprocal_loop += reciprocal * s;
    two_loops += reciprocal * falling(s, 2);
    loops_alone += falling(s, k);
  }
  if (k == 3) {
    auto triangles = distinct_triangles(run_tasks, stop, nullptr);
    if (!triangles) return std::nullopt;
    return clamp(Wide{3} * *triangles + loops_alone + 3 * reciprocal_loop);
  }
  auto cycles = distinct_four_cycles(run_tasks, stop);
  if (!cycles) return std::nullopt;
  Wide total = Wide{4} * *cycles + 2 * petals + back_and_forth + loops_alone + 4 * two_loops + 2 * loop_pairs;
  if (any_loop_) {
    // A triangle with one loop at one of its corners.
    std::vector<uint64_t> per_node;
    auto triangles = distinct_triangles(run_tasks, stop, &per_node);
    if (!triangles) return std::nullopt;
    for (uint32_t a = 0; a < n_; ++a) total += Wide{4} * loops_[a] * per_node[a];
  }
  return clamp(total);
}

}  // namespace velkor::query::walker
