// The cycle counts of CycleCountGraph against a plain enumeration of every
// closed walk that takes no relationship twice, on small random
// multigraphs with hubs, reciprocal pairs, self-loops and relationships of
// several types between the same nodes.
#include "query/exec/walker/cycle_count_graph.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

namespace velkor::query::walker {
namespace {

using Edge = CycleCountGraph::Edge;

// Runs the tasks in index order on the calling thread and returns after the last, so a failing
// count repeats exactly; a count of 0 runs nothing.
const CycleTaskRunner kInline = [](size_t count, const std::function<void(size_t)>& task) {
  for (size_t i = 0; i < count; ++i) task(i);
};

// Rows of the k-step cycle: sequences of k relationships (by index), each
// from where the last ended, back to the first's source, none twice.
uint64_t enumerate(uint32_t nodes, const std::vector<Edge>& edges, uint32_t k) {
  // Lists hold relationship indices, not targets, so two relationships 0->1 stay apart and give
  // separate rows.
  std::vector<std::vector<uint32_t>> out(nodes);
  for (uint32_t i = 0; i < edges.size(); ++i) out[edges[i].src].push_back(i);
  uint64_t rows = 0;
  std::vector<uint32_t> path;
  // The lambda is handed itself as `self` to recurse; `start` stays fixed while `at` moves with
  // the walk.
  auto go = [&](auto& self, uint32_t start, uint32_t at) -> void {
    // Closure is tested only at full length, so a walk back at its start after two steps goes on,
    // as a->b->a->b->a needs for k = 4.
    if (path.size() == k) {
      rows += at == start ? 1 : 0;
      return;
    }
    for (uint32_t e : out[at]) {
      bool used = false;
      for (uint32_t p : path) used = used || p == e;
      if (used) continue;
      path.push_back(e);
      self(self, start, edges[e].dst);
      path.pop_back();
    }
  };
  // Every node serves as start, so one directed triangle of distinct nodes gives 3 rows, the
  // factor count_cycles applies to its triangles.
  for (uint32_t s = 0; s < nodes; ++s) go(go, s, s);
  return rows;
}

// `types` relationship types: each type holds a pair at most once, so a
// pair repeats only across types.
std::vector<Edge> random_graph(uint32_t nodes, uint32_t per_type, uint32_t types, bool loops, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<Edge> edges;
  for (uint32_t t = 0; t < types; ++t) {
    // Fresh for each type: a pair repeats at most `types` times in one direction, which with the 1
    // to 3 types used here stays far below build's limit of 255.
    std::vector<std::vector<bool>> held(nodes, std::vector<bool>(nodes, false));
    for (uint32_t i = 0; i < per_type; ++i) {
      // Node 0 and 1 are hubs: half the ends.
      auto end = [&] { return rng() % 2 == 0 ? rng() % 2 : rng() % nodes; };
      // Ends come from the raw engine output by remainder. The standard fixes the mt19937
      // sequence, so a seed names the same graph on every platform. With 6 nodes, node 0 is drawn
      // with a chance of about 1/4 + 1/12 = 1/3.
      const uint32_t a = end(), b = end();
      // A rejected draw is not made up for, so per_type is the number of tries and not of
      // relationships.
      if ((a == b && !loops) || held[a][b]) continue;
      held[a][b] = true;
      edges.push_back(Edge{a, b});
      // The reverse relationship uses up no try, so a type can end with more than per_type
      // relationships.
      if (rng() % 3 == 0 && a != b && !held[b][a]) {  // often both ways
        held[b][a] = true;
        edges.push_back(Edge{b, a});
      }
    }
  }
  return edges;
}

TEST(CycleCountGraphTest, CountsEqualTheEnumeration) {
  struct Case {
    uint32_t nodes, per_type, types;
    bool loops;
  };
  // With one type every multiplicity is at most 1, so falling(1, 2) = 0 and a->b->a->b->a adds
  // nothing; the cases with 2 or 3 types reach that term. Loops bring in the per-node triangle
  // pass for k = 4.
  const Case cases[] = {{6, 12, 1, false}, {6, 12, 1, true},  {9, 25, 2, true},
                        {12, 40, 3, true}, {15, 30, 1, false}, {20, 60, 2, true}};
  for (const Case& c : cases) {
    for (uint32_t seed = 1; seed <= 8; ++seed) {
      const std::vector<Edge> edges = random_graph(c.nodes, c.per_type, c.types, c.loops, seed);
      auto graph = CycleCountGraph::build(c.nodes, edges, kInline);
      ASSERT_TRUE(graph.has_value());
      for (uint32_t k : {3u, 4u}) {
        // The empty stop function is tested before it is called, so it never stops the count. An
        // empty result equals no number and fails here too.
        EXPECT_EQ(graph->count_cycles(k, kInline, {}), enumerate(c.nodes, edges, k))
            << "nodes " << c.nodes << " types " << c.types << " loops " << c.loops << " seed " << seed
            << " k " << k;
      }
    }
  }
}

// Rows of a four-node pattern: every placement (a, b, c, d) of nodes, the
// product of the relationships each pattern relation may take.
uint64_t enumerate_clique(uint32_t nodes, const std::vector<Edge>& edges, const CycleCountGraph::Placements& relations) {
  std::vector<std::vector<uint64_t>> m(nodes, std::vector<uint64_t>(nodes, 0));
  for (const Edge& e : edges) ++m[e.src][e.dst];
  uint64_t rows = 0;
  uint32_t at[4];
  // Placements that repeat a node are visited as well. Every two places share a relation, so such
  // a placement reads a diagonal entry of m, which is 0 without self-loops.
  for (at[0] = 0; at[0] < nodes; ++at[0])
    for (at[1] = 0; at[1] < nodes; ++at[1])
      for (at[2] = 0; at[2] < nodes; ++at[2])
        for (at[3] = 0; at[3] < nodes; ++at[3]) {
          uint64_t product = 1;
          for (const auto& [from, to] : relations) product *= m[at[from]][at[to]];
          rows += product;
        }
  return rows;
}

TEST(CycleCountGraphTest, CliquesEqualTheEnumeration) {
  // Each pair of places appears once in both patterns. The first has no directed cycle; the second
  // holds 0->2->3->0, so the two weigh the same clique differently.
  const CycleCountGraph::Placements transitive = {{{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}}};
  const CycleCountGraph::Placements mixed = {{{1, 0}, {0, 2}, {3, 0}, {1, 2}, {3, 1}, {2, 3}}};
  // Sums the expected rows, so the test can't pass by comparing zeros alone.
  uint64_t seen = 0;
  for (uint32_t types : {1u, 2u}) {
    for (uint32_t seed = 1; seed <= 10; ++seed) {
      const std::vector<Edge> edges = random_graph(14, 70, types, false, seed);
      auto graph = CycleCountGraph::build(14, edges, kInline);
      ASSERT_TRUE(graph.has_value());
      ASSERT_FALSE(graph->has_loops());
      for (const auto& relations : {transitive, mixed}) {
        const uint64_t expected = enumerate_clique(14, edges, relations);
        seen += expected;
        EXPECT_EQ(graph->count_four_cliques(relations, kInline, {}), expected) << "seed " << seed;
      }
    }
  }
  EXPECT_GT(seen, 0u);
}

TEST(CycleCountGraphTest, TrianglesOfAnyDirectionsEqualTheEnumeration) {
  // Place 2 is the source and place 1 the sink, matching m[a][b] * m[c][b] * m[c][a] below with a,
  // b, c at places 0, 1, 2.
  const CycleCountGraph::TrianglePlacements turned = {{{0, 1}, {2, 1}, {2, 0}}};
  const CycleCountGraph::TrianglePlacements cyclic = {{{0, 1}, {1, 2}, {2, 0}}};
  uint64_t seen = 0;
  for (uint32_t types : {1u, 2u}) {
    for (uint32_t seed = 1; seed <= 10; ++seed) {
      const std::vector<Edge> edges = random_graph(14, 70, types, false, seed);
      auto graph = CycleCountGraph::build(14, edges, kInline);
      ASSERT_TRUE(graph.has_value());
      std::vector<std::vector<uint64_t>> m(14, std::vector<uint64_t>(14, 0));
      for (const Edge& e : edges) ++m[e.src][e.dst];
      uint64_t expected = 0;
      for (uint32_t a = 0; a < 14; ++a)
        for (uint32_t b = 0; b < 14; ++b)
          for (uint32_t c = 0; c < 14; ++c) expected += m[a][b] * m[c][b] * m[c][a];
      seen += expected;
      EXPECT_EQ(graph->count_triangles(turned, kInline, {}), expected) << "seed " << seed;
      // Three of the six placements fit each orientation of a triangle, which equals the factor 3
      // in count_cycles; without loops its other terms are 0.
      EXPECT_EQ(graph->count_triangles(cyclic, kInline, {}), graph->count_cycles(3, kInline, {}));
    }
  }
  EXPECT_GT(seen, 0u);
}

TEST(CycleCountGraphTest, LoopsAloneAndIsolatedNodes) {
  // Node 1 has three self-loops (three types), node 3 none and no edge.
  const std::vector<Edge> edges = {{1, 1}, {1, 1}, {1, 1}, {0, 1}, {1, 0}, {2, 2}};
  auto graph = CycleCountGraph::build(4, edges, kInline);
  ASSERT_TRUE(graph.has_value());
  // 15 rows: 3 * 2 * 1 = 6 orders of the loops at node 1, and 3 loops times 3 starting points of
  // 0->1->1->0.
  EXPECT_EQ(graph->count_cycles(3, kInline, {}), enumerate(4, edges, 3));
  // 24 rows: 3 * 2 = 6 ordered pairs of loops at node 1 joined to the pair 0->1, 1->0, times 4
  // starting points.
  EXPECT_EQ(graph->count_cycles(4, kInline, {}), enumerate(4, edges, 4));
  auto empty = CycleCountGraph::build(0, {}, kInline);
  ASSERT_TRUE(empty.has_value());
  // Without nodes there are no ranges and no tasks, and the result is a count of 0, not an empty
  // optional.
  EXPECT_EQ(empty->count_cycles(3, kInline, {}), 0u);
}

TEST(CycleCountGraphTest, ThreadsGiveTheCountsOfOneThread) {
  const CycleTaskRunner threads = [](size_t count, const std::function<void(size_t)>& task) {
    std::atomic<size_t> next{0};
    std::vector<std::thread> running;
    for (int t = 0; t < 4; ++t) {
      running.emplace_back([&] {
        // The shared counter hands each index to one thread; each thread leaves on its first index
        // at or past count.
        for (size_t i; (i = next++) < count;) task(i);
      });
    }
    // Joining before the return keeps `next` and `task` alive for the threads and makes the tasks'
    // plain writes visible to the caller.
    for (std::thread& thread : running) thread.join();
  };
  // Enough relationships for several slices, loops and two types.
  const std::vector<Edge> edges = random_graph(2000, 150000, 3, true, 9);
  // build cuts one slice per 65536 relationships, so above 131072 at least two slices add to the
  // same counters at once.
  ASSERT_GT(edges.size(), 2 * 65536u);
  auto one = CycleCountGraph::build(2000, edges, kInline);
  auto many = CycleCountGraph::build(2000, edges, threads);
  ASSERT_TRUE(one && many);
  const CycleCountGraph::Placements transitive = {{{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}}};
  for (uint32_t k : {3u, 4u}) EXPECT_EQ(many->count_cycles(k, threads, {}), one->count_cycles(k, kInline, {}));
  EXPECT_EQ(many->count_four_cliques(transitive, threads, {}), one->count_four_cliques(transitive, kInline, {}));
}

TEST(CycleCountGraphTest, StopsWhenAsked) {
  const std::vector<Edge> edges = random_graph(200, 4000, 1, false, 3);
  auto graph = CycleCountGraph::build(200, edges, kInline);
  ASSERT_TRUE(graph.has_value());
  // A poll asks at its first step, so even a task with fewer than 4096 steps sees the stop.
  const CycleStop stop = [] { return true; };
  EXPECT_FALSE(graph->count_cycles(3, kInline, stop).has_value());
  EXPECT_FALSE(graph->count_cycles(4, kInline, stop).has_value());
}

TEST(CycleCountGraphTest, RefusesMoreThan255RelationshipsBetweenTwoNodes) {
  // Multiplicities are kept in 8 bits per direction: 256 is the first that doesn't fit, and
  // removing one leaves 255, the largest accepted.
  std::vector<Edge> edges(256, Edge{0, 1});
  EXPECT_FALSE(CycleCountGraph::build(2, edges, kInline).has_value());
  edges.pop_back();
  EXPECT_TRUE(CycleCountGraph::build(2, edges, kInline).has_value());
}

}  // namespace
}  // namespace velkor::query::walker
