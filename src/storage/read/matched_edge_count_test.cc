#include "storage/read/matched_edge_count.h"

#include <gtest/gtest.h>

#include "storage/read/read_test_support.h"

namespace velkor::storage {
namespace {

using testing::EdgeVersion;
using testing::NodeVersion;
using testing::nid;
using testing::props;

// Nodes 1..3 in a table, node 3 tombstoned in memory, node 4 only staged;
// edges to each of them and to the never-written node 9, in tables and in
// memory. Only edges whose ends are both live count, on every path.
TEST(MatchedEdgeCountTest, EdgesWithAnAbsentEndAreNotCounted) {
  testing::ReadFixture fx;
  fx.add_node_table("P", {NodeVersion{nid(1), 1, {"P"}, props({})}, NodeVersion{nid(2), 2, {"P"}, props({})},
                          NodeVersion{nid(3), 3, {"P"}, props({})}});
  fx.add_edge_tables("R", {{nid(1), nid(2), 4, props({})}, {nid(1), nid(9), 5, props({})},
                           {nid(2), nid(3), 6, props({})}});
  fx.put_edge("R", {nid(9), nid(1), 7, props({})});
  fx.put_edge("R", {nid(2), nid(1), 8, props({})});
  fx.put_edge("S", {nid(1), nid(4), 9, props({})});
  fx.put_node(NodeVersion{nid(3), 10, {"P"}, std::nullopt});
  fx.stage_node(NodeVersion{nid(4), 11, {"P"}, props({})});
  const std::vector<std::string> r{"R"}, both{"R", "S"};
  for (const SessionCaches& caches : {testing::all_caches(), SessionCaches{}}) {
    auto committed = fx.snapshot(caches);
    EXPECT_EQ(committed->count_edge_type("R").value(), 5u) << "every stored edge";
    EXPECT_EQ(count_edges_between_live_nodes(*committed, r).value(), 2u);  // 1->2, 2->1
    EXPECT_EQ(count_edges_between_live_nodes(*committed, both).value(), 2u) << "4 is only staged";
    auto staged = fx.snapshot(caches, true);
    EXPECT_EQ(count_edges_between_live_nodes(*staged, both).value(), 3u) << "with the batch, 1->4 counts";
    EXPECT_EQ(count_edges_between_live_nodes(*staged, std::vector<std::string>{"T"}).value(), 0u);
  }
}

}  // namespace
}  // namespace velkor::storage
