/*
 * Checks on small graphs which paths the weighted and unweighted searches choose. Results are
 * indexed by position, so node 1 is position 0.
 */
#include "graph/shortest_path.h"

#include <gtest/gtest.h>

#include "graph/test_graphs.h"

namespace velkor::graph {
namespace {

using testing::make_graph;

TEST(ShortestPath, WeightedPrefersTheLighterLongerPathAndSkipsNegativeEdges) {
  // 1->2 (10), 1->3 (1), 3->2 (1), 1->4 (-1), 4 unreachable otherwise, 5->1.
  GraphCopy g = make_graph({1, 2, 3, 4, 5}, {{1, 2, 10.0}, {1, 3, 1.0}, {3, 2, 1.0}, {1, 4, -1.0}, {5, 1}});
  auto p = shortest_paths(g, 0, true, StopCheck());
  ASSERT_TRUE(p);
  // Positions 0, 1 and 2: node 4 hangs on the skipped edge, and node 5 has no incoming one.
  EXPECT_EQ(p->reached.size(), 3u);
  EXPECT_EQ(p->distance[1], 2.0);
  EXPECT_EQ(p->hops[1], 2u);
  EXPECT_EQ(p->distance[2], 1.0);
  auto u = shortest_paths(g, 0, false, StopCheck());
  ASSERT_TRUE(u);
  // The unweighted search ignores weights, so it follows the -1 edge to node 4.
  EXPECT_EQ(u->reached, std::vector<Pos>({0, 1, 2, 3}));
  EXPECT_EQ(u->distance[1], 1.0);
  EXPECT_EQ(u->hops[3], 1u);
}

TEST(ShortestPath, EqualDistancesKeepTheFirstPathsHops) {
  // Zero weights: 1->2 (0), 2->3 (0), 1->3 (0). 3 is reached first through
  // 1 directly (hops 1); the later equal path does not replace it.
  GraphCopy g = make_graph({1, 2, 3}, {{1, 3, 0.0}, {1, 2, 0.0}, {2, 3, 0.0}});
  auto p = shortest_paths(g, 0, true, StopCheck());
  ASSERT_TRUE(p);
  // Node 2 is expanded before node 3 by its smaller id, but its candidate 0 + 0 is not below 0.
  EXPECT_EQ(p->hops[2], 1u);
  EXPECT_EQ(p->distance[2], 0.0);
}

}  // namespace
}  // namespace velkor::graph
