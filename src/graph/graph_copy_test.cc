/*
 * Checks the builder's numbering and edge order, and the map's lookups, against small expected
 * arrays and a larger set of fresh ids.
 */
#include "graph/graph_copy.h"

#include <gtest/gtest.h>

#include "graph/test_graphs.h"

namespace velkor::graph {
namespace {

using testing::id;
using testing::make_graph;

TEST(GraphCopy, EmptyGraphHasNoNodesAndOneOffset) {
  // Even without nodes the offsets keep their closing entry, so they stay one longer than the node
  // list.
  GraphCopy g = GraphCopyBuilder().finish();
  EXPECT_EQ(g.node_count(), 0u);
  EXPECT_EQ(g.offsets, std::vector<uint64_t>({0}));
}

TEST(GraphCopy, FirstSeenOrderKeepsEveryEdgeInAddedOrder) {
  // 1 and 2 from scans; 9 and 8 only through edges, source before target.
  GraphCopy g = make_graph({2, 1, 2}, {{9, 8, 2.0}, {1, 2, 1.0}, {1, 2, 3.0}, {1, 1, -1.5}});
  // The second 2 adds nothing, and 9 comes before 8 because an edge numbers its source first.
  ASSERT_EQ(g.nodes, std::vector<core::NodeId>({id(2), id(1), id(9), id(8)}));
  EXPECT_TRUE(g.out(0).empty());
  // Id 2 was added first and sits at position 0, so the parallel edges from 1 both show 0,
  // followed by the self-loop's 1.
  EXPECT_EQ(std::vector<Pos>(g.out(1).begin(), g.out(1).end()), std::vector<Pos>({0, 0, 1}));
  EXPECT_EQ(std::vector<double>(g.out_weights(1).begin(), g.out_weights(1).end()),
            std::vector<double>({1.0, 3.0, -1.5}));
  EXPECT_EQ(std::vector<Pos>(g.out(2).begin(), g.out(2).end()), std::vector<Pos>({3}));
  EXPECT_TRUE(g.out(3).empty());
}

TEST(PositionMap, FindsEveryIdAcrossGrowth) {
  std::vector<core::NodeId> ids;
  for (int i = 0; i < 5000; ++i) ids.push_back(core::NodeId::new_v7());
  PositionMap map(ids);
  for (size_t i = 0; i < ids.size(); ++i) ASSERT_EQ(map.find(ids[i]), std::optional<Pos>(i));
  EXPECT_FALSE(map.find(id(1)).has_value());
}

}  // namespace
}  // namespace velkor::graph
