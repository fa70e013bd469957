// File: query/exec/walker/cycle_count_graph.h
//
// Counting the directed closed walks of 3 or 4 relationships that take no
// relationship twice (the rows of `(a)-->(b)-->(c)-->(a)` and of the
// four-step form), without listing them.
//
// The relationships are first merged into an undirected view: per node,
// each neighbour once with how many relationships run to it and from it,
// self-loops counted apart. Nodes are renumbered by their neighbour count
// (ties by position) and each list sorted by that rank, so the neighbours
// ranked below a node are a prefix of its list.
//   - Triangles of distinct nodes are found once, from the highest-ranked
//     corner, by marking its lower neighbours and scanning the lower
//     neighbours of each of them; both orientations are weighed there.
//   - Four-cycles of distinct nodes are found once, from the highest-ranked
//     node h: per node q the weighted walks h->p->q and q->r->h through
//     lower-ranked p and r are tallied, and their products summed, less the
//     walks with p = r.
//   - Walks that repeat a node (a->b->a->d->a, a->b->a->b->a) and walks
//     through self-loops follow from per-node sums of the reciprocal pairs
//     and the loop counts, each relationship taken at most once (falling
//     factorials of the multiplicities).
// A row of the pattern starts at any node of the walk, so a cycle of k
// distinct nodes counts k times.
//
// The work is split into ranges of nodes of about equal cost, run on the
// threads `run_tasks` gives; the stop check is asked every few thousand
// steps, and a stopped count gives nothing.
//
// Thread safety: a built graph is immutable; counting reads it from many
// threads.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace velkor::query::walker {

// Runs task(i) for every i < count, returning once all have run.
using CycleTaskRunner = std::function<void(size_t count, const std::function<void(size_t)>& task)>;
// True when the count must stop (deadline, cancellation); called from the
// tasks' threads.
using CycleStop = std::function<bool()>;

class CycleCountGraph {
 public:
  // Relationships as (source, target) positions below `nodes`; a pair may
  // repeat (relationships of several types). At most 255 relationships
  // run from one node to another: `build` gives nothing past that.
  struct Edge {
    uint32_t src;
    uint32_t dst;
  };
  static std::optional<CycleCountGraph> build(uint32_t nodes, std::span<const Edge> edges,
                                              const CycleTaskRunner& run_tasks);
  // The bytes `build` holds at its peak for `nodes` and `edges`.
  static uint64_t build_bytes(uint64_t nodes, uint64_t edges);
  uint64_t bytes() const;

  // The rows of the directed k-step cycle pattern (k = 3 or 4), or nothing
  // when `stop` said so.
  std::optional<uint64_t> count_cycles(uint32_t k, const CycleTaskRunner& run_tasks, const CycleStop& stop) const;

  // The rows of a pattern of four nodes with one relationship between
  // every two of them, `relations` as (from, to) places 0..3 covering
  // each pair once (a 4-clique in some orientation): per 4-clique of the
  // view, found once from its highest-ranked node, the sum over the 24
  // placements of its nodes of the product of the multiplicities. Nodes
  // that repeat need self-loops: REQUIRES !has_loops(). Nothing when
  // `stop` said so.
  using Placements = std::array<std::pair<uint8_t, uint8_t>, 6>;
  std::optional<uint64_t> count_four_cliques(const Placements& relations, const CycleTaskRunner& run_tasks,
                                             const CycleStop& stop) const;
  // The same for three nodes, one relationship between every two (a
  // triangle whose steps need not all run one way).
  using TrianglePlacements = std::array<std::pair<uint8_t, uint8_t>, 3>;
  std::optional<uint64_t> count_triangles(const TrianglePlacements& relations, const CycleTaskRunner& run_tasks,
                                          const CycleStop& stop) const;
  bool has_loops() const { return any_loop_; }
  uint32_t node_count() const { return n_; }

 private:
  // The directed 3-cycles of distinct nodes, each once, and per node those
  // through it (when `per_node`); with `placements`, instead the sum over
  // each triangle's placements on those relations.
  std::optional<uint64_t> distinct_triangles(const CycleTaskRunner& run_tasks, const CycleStop& stop,
                                             std::vector<uint64_t>* per_node,
                                             const TrianglePlacements* placements = nullptr) const;
  std::optional<uint64_t> distinct_four_cycles(const CycleTaskRunner& run_tasks, const CycleStop& stop) const;
  // Node ranges of about equal cost, `cost(u)` the work of node u.
  std::vector<uint32_t> split_by_cost(const std::function<uint64_t(uint32_t)>& cost) const;

  uint32_t n_ = 0;
  std::vector<uint64_t> offsets_;     // n_ + 1, by rank
  std::vector<uint32_t> neighbours_;  // ranks, ascending per node, no self
  std::vector<uint8_t> out_;          // relationships node -> neighbour
  std::vector<uint8_t> in_;           // relationships neighbour -> node
  std::vector<uint32_t> lower_;       // per rank: the neighbours ranked below it
  std::vector<uint32_t> loops_;       // self-loops per rank
  bool any_loop_ = false;
};

}  // namespace velkor::query::walker
