#include "graph/label_propagation.h"

#include <gtest/gtest.h>

#include "graph/test_graphs.h"

namespace velkor::graph {
namespace {

using testing::make_graph;

TEST(LabelPropagation, HandCheckedCases) {
  // Two nodes, one edge: node 0 takes label 1, node 1 keeps it.
  auto pair = label_propagation(make_graph({1, 2}, {{1, 2}}), 10, StopCheck());
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->component, std::vector<uint64_t>({0, 0}));
  // No passes: every node alone, numbered in position order.
  auto none = label_propagation(make_graph({1, 2, 3}, {{1, 2}, {2, 3}}), 0, StopCheck());
  ASSERT_TRUE(none);
  EXPECT_EQ(none->component, std::vector<uint64_t>({0, 1, 2}));
  // Self-loop only: alone. Two triangles joined by nothing: two communities.
  auto two = label_propagation(
      make_graph({1, 2, 3, 4, 5, 6, 7}, {{1, 2}, {2, 3}, {3, 1}, {4, 5}, {5, 6}, {6, 4}, {7, 7}}), 10, StopCheck());
  ASSERT_TRUE(two);
  EXPECT_EQ(two->component, std::vector<uint64_t>({0, 0, 0, 1, 1, 1, 2}));
  EXPECT_EQ(two->count, 3u);
}

}  // namespace
}  // namespace velkor::graph
