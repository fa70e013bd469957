#include "graph/edge_chunks.h"

#include <gtest/gtest.h>

#include "graph/test_graphs.h"

namespace velkor::graph {
namespace {

using testing::id;

// Fills a chunk from (source, [(target, weight)]) lists, numbering ends by
// `positions` as a reader would.
EdgeChunk chunk_of(const PositionMap& positions,
                   std::initializer_list<std::pair<uint8_t, std::vector<std::pair<uint8_t, double>>>> sources) {
  EdgeChunk chunk;
  auto pos = [&](uint8_t n) {
    std::optional<Pos> p = positions.find(id(n));
    return p ? *p : kUnknownPos;
  };
  for (const auto& [src, targets] : sources) {
    chunk.begin_source(pos(src), id(src));
    for (const auto& [dst, weight] : targets) chunk.add_target(pos(dst), id(dst), weight);
  }
  return chunk;
}

std::vector<Pos> out_of(const GraphCopy& g, Pos p) { return {g.out(p).begin(), g.out(p).end()}; }
std::vector<double> weights_of(const GraphCopy& g, Pos p) { return {g.out_weights(p).begin(), g.out_weights(p).end()}; }

void run_serially(size_t count, const std::function<void(size_t)>& task) {
  // Backwards, so that nothing rests on chunks being copied in order.
  for (size_t i = count; i-- > 0;) task(i);
}

TEST(EdgeChunks, UnknownEndsAreNumberedInTheOrderMetAndTypesKeepTheirOrder) {
  // Nodes 1 and 2 from the scans; 9, 8 and 7 only through edges.
  std::vector<core::NodeId> nodes{id(1), id(2)};
  PositionMap positions(nodes);
  // Type "A" in two chunks: 9 -> 8 (source first), then 1 -> 7 and 1 -> 2.
  std::vector<std::vector<EdgeChunk>> types(2);
  types[0].push_back(chunk_of(positions, {{9, {{8, 2.5}}}}));
  types[0].push_back(chunk_of(positions, {{1, {{7, 1.0}, {2, 1.0}}}}));
  ASSERT_TRUE(resolve_unknown_ends(types[0], positions, nodes));
  // Type "B": 1 -> 2 again and 8 -> 1, numbered with what "A" added.
  types[1].push_back(chunk_of(positions, {{1, {{2, 4.0}}}, {8, {{1, 1.0}}}}));
  ASSERT_TRUE(resolve_unknown_ends(types[1], positions, nodes));
  ASSERT_EQ(nodes, std::vector<core::NodeId>({id(1), id(2), id(9), id(8), id(7)}));

  GraphCopy g = assemble_graph_copy(nodes, types, run_serially);
  ASSERT_EQ(g.node_count(), 5u);
  EXPECT_EQ(g.edge_count(), 5u);
  EXPECT_EQ(out_of(g, 0), std::vector<Pos>({4, 1, 1}));  // "A" first, then "B"
  EXPECT_EQ(weights_of(g, 0), std::vector<double>({1.0, 1.0, 4.0}));
  EXPECT_TRUE(out_of(g, 1).empty());
  EXPECT_EQ(out_of(g, 2), std::vector<Pos>({3}));
  EXPECT_EQ(weights_of(g, 2), std::vector<double>({2.5}));  // a first edge that is not 1.0 keeps its weight
  EXPECT_EQ(out_of(g, 3), std::vector<Pos>({0}));
  EXPECT_TRUE(out_of(g, 4).empty());
}

TEST(EdgeChunks, WeightsStayUnstoredWhileEveryWeightIsOne) {
  std::vector<core::NodeId> nodes{id(1), id(2)};
  PositionMap positions(nodes);
  EdgeChunk ones = chunk_of(positions, {{1, {{2, 1.0}, {1, 1.0}}}});
  EXPECT_TRUE(ones.weights.empty());
  EdgeChunk mixed = chunk_of(positions, {{1, {{2, 1.0}, {1, 0.5}}}, {2, {{1, 1.0}}}});
  EXPECT_EQ(mixed.weights, std::vector<double>({1.0, 0.5, 1.0}));
}

}  // namespace
}  // namespace velkor::graph
