/*
 * Pins down how weak and strong components number their parts on small graphs, then checks depth
 * and stopping on large ones. Both functions return an optional, so each result is asserted before
 * it is read. Expected vectors are listed by position, which follows the order of the ids given.
 */
#include <gtest/gtest.h>

#include "graph/scc.h"
#include "graph/test_graphs.h"
#include "graph/wcc.h"

namespace velkor::graph {
namespace {

using testing::make_graph;

TEST(Wcc, DirectionParallelEdgesAndSelfLoopsDoNotMatter) {
  // 0-1 (both ways, twice), 2 alone with a self-loop, 3<-4.
  GraphCopy g = make_graph({1, 2, 3, 4, 5}, {{1, 2}, {2, 1}, {1, 2}, {3, 3}, {5, 4}});
  // Parts are numbered by their lowest position: positions 0 and 1 give 0, position 2 gives 1,
  // positions 3 and 4 give 2.
  auto c = weakly_connected_components(g, StopCheck());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->component, std::vector<uint64_t>({0, 0, 1, 2, 2}));
  EXPECT_EQ(c->count, 3u);
}

TEST(Scc, ComponentsAreNumberedInClosingOrder) {
  // a -> b -> c: c closes first.
  GraphCopy g = make_graph({1, 2, 3}, {{1, 2}, {2, 3}});
  auto c = strongly_connected_components(g, StopCheck());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->component, std::vector<uint64_t>({2, 1, 0}));
  // a <-> b, self-loop on c, c -> a.
  GraphCopy h = make_graph({1, 2, 3}, {{1, 2}, {2, 1}, {3, 3}, {3, 1}});
  // The search from a closes the cycle of a and b first as 0; c, which only points into it,
  // becomes 1.
  auto d = strongly_connected_components(h, StopCheck());
  ASSERT_TRUE(d);
  EXPECT_EQ(d->component, std::vector<uint64_t>({0, 0, 1}));
}

TEST(Scc, MillionNodeChainNeedsNoRecursion) {
  GraphCopyBuilder b;
  const int n = 1000000;
  std::vector<core::NodeId> ids;
  for (int i = 0; i < n; ++i) ids.push_back(core::NodeId::new_v7());
  for (int i = 0; i < n; ++i) b.add_node(ids[i]);
  // One path through all n nodes: a recursive search would need a million nested calls here.
  for (int i = 0; i + 1 < n; ++i) b.add_edge(ids[i], ids[i + 1], 1.0);
  GraphCopy g = std::move(b).finish();
  auto c = strongly_connected_components(g, StopCheck());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->count, static_cast<uint64_t>(n));
  EXPECT_EQ(c->component[0], static_cast<uint64_t>(n - 1));
  EXPECT_EQ(c->component[n - 1], 0u);
}

TEST(Components, AStoppedCheckGivesNothingOnceTheStrideIsReached) {
  GraphCopyBuilder b;
  // No edges at all, so the steps that reach the stride have to come from nodes.
  for (int i = 0; i < 5000; ++i) b.add_node(core::NodeId::new_v7());
  GraphCopy g = std::move(b).finish();
  StopCheck stop([] { return true; });
  EXPECT_FALSE(weakly_connected_components(g, stop));
  EXPECT_FALSE(strongly_connected_components(g, stop));
  // Two nodes finish before the first poll, so the result arrives although the check says stop.
  GraphCopy small = make_graph({1, 2}, {{1, 2}});
  EXPECT_TRUE(weakly_connected_components(small, stop));
  EXPECT_TRUE(strongly_connected_components(small, stop));
}

}  // namespace
}  // namespace velkor::graph
