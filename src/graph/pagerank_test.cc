/*
 * Checks PageRank against scores worked out by hand, at its early exits, and for agreement between
 * the one-thread and the spread computation. The small graphs come from make_graph, the random
 * ones straight from GraphCopyBuilder. Leaving out the task runner selects the one-thread path;
 * on_threads together with a spread_edges of 0 selects the spread one. A result is an optional, so
 * each test asserts it before reading its fields.
 */
#include "graph/pagerank.h"

#include <gtest/gtest.h>

#include <bit>
#include <random>
#include <thread>

#include "graph/test_graphs.h"

namespace velkor::graph {
namespace {

using testing::make_graph;

TEST(PageRank, SingleEdgeAfterOneIterationAndAtTheFixedPoint) {
  GraphCopy g = make_graph({1, 2}, {{1, 2}});
  auto one = pagerank(g, PageRankOptions{0.85, 1, 1e-6}, StopCheck());
  ASSERT_TRUE(one);
  // Node 2 is dangling with score 0.5, so both nodes get 0.5 x 0.85 / 2 + 0.15 / 2 = 0.2875. Node
  // 2 also receives node 1's 0.5 x 0.85 = 0.425, which makes 0.7125.
  EXPECT_NEAR(one->scores[0], 0.2875, 1e-15);
  EXPECT_NEAR(one->scores[1], 0.7125, 1e-15);
  EXPECT_FALSE(one->converged);
  auto full = pagerank(g, PageRankOptions{}, StopCheck());
  ASSERT_TRUE(full);
  EXPECT_TRUE(full->converged);
  EXPECT_EQ(full->iterations, 17u);
  // At the fixed point node 2 holds 1.85 times node 1's score x, so 2.85 x = 1 and x = 1 / 2.85 =
  // 0.5 / 1.425.
  EXPECT_NEAR(full->scores[0], 0.5 / 1.425, 1e-6);
}

TEST(PageRank, EdgeCases) {
  auto empty = pagerank(make_graph({}, {}), PageRankOptions{}, StopCheck());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->converged);
  auto lone = pagerank(make_graph({1}, {}), PageRankOptions{}, StopCheck());
  ASSERT_TRUE(lone);
  // The dangling node gets its whole score back, 1 x 0.85 + 0.15 = 1, so the change is below the
  // tolerance at once.
  EXPECT_DOUBLE_EQ(lone->scores[0], 1.0);
  EXPECT_EQ(lone->iterations, 1u);
  auto none = pagerank(make_graph({1, 2, 3}, {{1, 2}}), PageRankOptions{0.85, 0, 1e-6}, StopCheck());
  ASSERT_TRUE(none);
  EXPECT_EQ(none->scores, std::vector<double>(3, 1.0 / 3.0));
  // A zero-weight only edge makes its source dangling: all mass is spread.
  auto zero = pagerank(make_graph({1, 2}, {{1, 2, 0.0}}), PageRankOptions{}, StopCheck());
  ASSERT_TRUE(zero);
  EXPECT_DOUBLE_EQ(zero->scores[0], 0.5);
  // The check is asked before the first iteration, so even a one-node graph gives up. An empty
  // graph or max_iterations of 0 would return before asking.
  EXPECT_FALSE(pagerank(make_graph({1}, {}), PageRankOptions{}, StopCheck([] { return true; })));
}

// Runs the tasks on three threads, each taking every third task, last first.
void on_threads(size_t count, const std::function<void(size_t)>& task) {
  std::vector<std::thread> threads;
  for (size_t t = 0; t < 3; ++t) {
    threads.emplace_back([&task, count, t] {
      for (size_t i = count; i-- > 0;) {
        if (i % 3 == t) task(i);
      }
    });
  }
  for (std::thread& t : threads) t.join();
}

// Bit patterns are compared because == on doubles takes -0.0 and 0.0 as equal and a NaN as unequal
// to itself.
std::vector<uint64_t> bits(const std::vector<double>& scores) {
  std::vector<uint64_t> out;
  for (double s : scores) out.push_back(std::bit_cast<uint64_t>(s));
  return out;
}

// Random multigraphs with dangling nodes, self-loops, parallel edges, hubs,
// and (in some) weights of 0, below 0 and fractions: spread over threads
// the scores are exactly those of one thread, and they sum to 1 where
// every weight is positive.
TEST(PageRank, SpreadOverThreadsGivesTheOneThreadScoresExactly) {
  std::mt19937_64 rng(17);
  for (int round = 0; round < 12; ++round) {
    const size_t n = 1 + rng() % 300;
    const size_t m = rng() % (n * 6);
    const bool weighted = round % 3 == 1;
    const bool odd_weights = round % 3 == 2;
    GraphCopyBuilder b;
    auto node = [](size_t i) {
      std::array<uint8_t, 16> bytes{};
      // With up to 300 nodes one byte of id would repeat, so the position fills two.
      bytes[14] = static_cast<uint8_t>(i >> 8);
      bytes[15] = static_cast<uint8_t>(i);
      return core::NodeId(bytes);
    };
    for (size_t i = 0; i < n; ++i) b.add_node(node(i));
    for (size_t e = 0; e < m; ++e) {
      const size_t src = rng() % 4 == 0 ? rng() % std::min<size_t>(n, 3) : rng() % n;  // a few hubs
      const size_t dst = rng() % 10 == 0 ? src : rng() % n;                               // self-loops
      double w = 1.0;
      if (weighted) w = 0.25 + static_cast<double>(rng() % 8);
      if (odd_weights) w = static_cast<double>(static_cast<int>(rng() % 5) - 1) * 0.5;  // -0.5 .. 1.5, 0 too
      b.add_edge(node(src), node(dst), w);
      if (rng() % 8 == 0) b.add_edge(node(src), node(dst), w);  // a parallel edge
    }
    const GraphCopy g = std::move(b).finish();
    for (uint64_t iterations : {1, 40}) {
      PageRankOptions one{0.85, iterations, 1e-9};
      PageRankOptions spread = one;
      // A threshold of 0 sends even a graph without edges down the spread path.
      spread.spread_edges = 0;
      auto alone = pagerank(g, one, StopCheck());
      auto threads = pagerank(g, spread, StopCheck(), on_threads);
      ASSERT_TRUE(alone && threads);
      EXPECT_EQ(bits(threads->scores), bits(alone->scores)) << "round " << round << ", " << iterations;
      EXPECT_EQ(threads->iterations, alone->iterations);
      EXPECT_EQ(threads->converged, alone->converged);
      // With positive weights a source hands out fractions that add up to 1, and dangling score is
      // spread over all nodes, so the total stays 1 up to rounding.
      if (!odd_weights) {
        double sum = 0.0;
        for (double s : alone->scores) sum += s;
        EXPECT_NEAR(sum, 1.0, 1e-9) << "round " << round;
      }
    }
  }
}

TEST(PageRank, SpreadStopsWhenAsked) {
  GraphCopy g = make_graph({1, 2}, {{1, 2}, {2, 1}});
  PageRankOptions spread;
  spread.spread_edges = 0;
  EXPECT_FALSE(pagerank(g, spread, StopCheck([] { return true; }), on_threads));
}

}  // namespace
}  // namespace velkor::graph
