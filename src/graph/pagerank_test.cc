#include "graph/pagerank.h"

#include <gtest/gtest.h>

#include "graph/test_graphs.h"

namespace velkor::graph {
namespace {

using testing::make_graph;

TEST(PageRank, SingleEdgeAfterOneIterationAndAtTheFixedPoint) {
  GraphCopy g = make_graph({1, 2}, {{1, 2}});
  auto one = pagerank(g, PageRankOptions{0.85, 1, 1e-6}, StopCheck());
  ASSERT_TRUE(one);
  EXPECT_NEAR(one->scores[0], 0.2875, 1e-15);
  EXPECT_NEAR(one->scores[1], 0.7125, 1e-15);
  EXPECT_FALSE(one->converged);
  auto full = pagerank(g, PageRankOptions{}, StopCheck());
  ASSERT_TRUE(full);
  EXPECT_TRUE(full->converged);
  EXPECT_EQ(full->iterations, 17u);
  EXPECT_NEAR(full->scores[0], 0.5 / 1.425, 1e-6);
}

TEST(PageRank, EdgeCases) {
  auto empty = pagerank(make_graph({}, {}), PageRankOptions{}, StopCheck());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->converged);
  auto lone = pagerank(make_graph({1}, {}), PageRankOptions{}, StopCheck());
  ASSERT_TRUE(lone);
  EXPECT_DOUBLE_EQ(lone->scores[0], 1.0);
  EXPECT_EQ(lone->iterations, 1u);
  auto none = pagerank(make_graph({1, 2, 3}, {{1, 2}}), PageRankOptions{0.85, 0, 1e-6}, StopCheck());
  ASSERT_TRUE(none);
  EXPECT_EQ(none->scores, std::vector<double>(3, 1.0 / 3.0));
  // A zero-weight only edge makes its source dangling: all mass is spread.
  auto zero = pagerank(make_graph({1, 2}, {{1, 2, 0.0}}), PageRankOptions{}, StopCheck());
  ASSERT_TRUE(zero);
  EXPECT_DOUBLE_EQ(zero->scores[0], 0.5);
  EXPECT_FALSE(pagerank(make_graph({1}, {}), PageRankOptions{}, StopCheck([] { return true; })));
}

}  // namespace
}  // namespace velkor::graph
