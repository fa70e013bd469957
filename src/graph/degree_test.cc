/*
 * Checks that weights, even negative ones, leave the counts alone: position 0 has three out-edges
 * and one in-edge, its self-loop, so its total is 4.
 */
#include "graph/degree.h"

#include <gtest/gtest.h>

#include "graph/test_graphs.h"

namespace velkor::graph {
namespace {

TEST(Degree, SelfLoopsAndParallelEdgesEachCount) {
  GraphCopy g = testing::make_graph({1, 2, 3}, {{1, 2, 5.0}, {1, 2, -1.0}, {1, 1}});
  auto t = degrees(g, StopCheck());
  ASSERT_TRUE(t);
  EXPECT_EQ(t->in_degrees, std::vector<uint64_t>({1, 2, 0}));
  EXPECT_EQ(t->out_degrees, std::vector<uint64_t>({3, 0, 0}));
  EXPECT_EQ(t->total(0), 4u);
}

}  // namespace
}  // namespace velkor::graph
