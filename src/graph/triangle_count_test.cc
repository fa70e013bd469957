#include "graph/triangle_count.h"

#include <gtest/gtest.h>

#include "graph/test_graphs.h"

namespace velkor::graph {
namespace {

using testing::make_graph;

TEST(TriangleCount, MixedDirectionsParallelEdgesAndSelfLoops) {
  // Triangle 1,2,3 in mixed directions with a parallel edge and a reverse
  // edge; a self-loop on 1; 4 hangs off 1; 5 is alone.
  GraphCopy g = make_graph({1, 2, 3, 4, 5}, {{1, 2}, {2, 1}, {1, 2}, {3, 2}, {1, 3}, {1, 1}, {4, 1}});
  auto t = triangle_count(g, StopCheck());
  ASSERT_TRUE(t);
  EXPECT_EQ(t->triangles, std::vector<uint64_t>({1, 1, 1, 0, 0}));
  EXPECT_DOUBLE_EQ(t->coefficient[0], 2.0 / 6.0);  // three neighbours
  EXPECT_DOUBLE_EQ(t->coefficient[1], 1.0);
  EXPECT_EQ(t->coefficient[3], 0.0);
  EXPECT_EQ(t->coefficient[4], 0.0);
}

TEST(TriangleCount, CompleteGraphOfFour) {
  GraphCopy g = make_graph({1, 2, 3, 4}, {{1, 2}, {1, 3}, {1, 4}, {2, 3}, {2, 4}, {3, 4}});
  auto t = triangle_count(g, StopCheck());
  ASSERT_TRUE(t);
  EXPECT_EQ(t->triangles, std::vector<uint64_t>(4, 3));
  EXPECT_EQ(t->coefficient, std::vector<double>(4, 1.0));
}

}  // namespace
}  // namespace velkor::graph
