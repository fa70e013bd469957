// The block a read of many nodes asks for: none for few nodes, a block
// that alone decides every node's partners (the same partners as node by
// node reads), the tables' own or one with their tombstones and the
// memtable's edges worked in; null when staged edges take part.
#include <gtest/gtest.h>

#include "storage/read/adjacency_for_many.h"
#include "storage/read/read_test_support.h"

namespace velkor::storage {
namespace {

using testing::nid;
using testing::props;

TEST(AdjacencyForMany, FewNodesAskForNoneManyGetTheExactBlockOrNull) {
  struct Case {
    const char* what;
    bool table_tombstone;
    bool memtable_edge;
    bool staged_edge;
    bool exact;
  };
  for (const Case& c : {Case{"tables alone", false, false, false, true},
                        Case{"a table tombstone", true, false, false, true},
                        Case{"a memtable edge", false, true, false, true},
                        Case{"both", true, true, false, true},
                        Case{"a staged edge", false, false, true, false}}) {
    testing::ReadFixture fx;
    std::vector<testing::EdgeVersion> edges{{nid(1), nid(2), 1, props({})},
                                            {nid(1), nid(3), 2, props({})},
                                            {nid(4), nid(1), 3, props({})}};
    if (c.table_tombstone) edges.push_back({nid(4), nid(2), 4, std::nullopt});
    fx.add_edge_tables("KNOWS", edges);
    if (c.memtable_edge) {
      fx.put_edge("KNOWS", {nid(2), nid(3), 5, props({})});
      fx.put_edge("KNOWS", {nid(1), nid(2), 6, std::nullopt});
    }
    if (c.staged_edge) fx.stage_edge("KNOWS", {nid(2), nid(3), 5, props({})});
    auto snap = fx.snapshot(testing::all_caches(), c.staged_edge);
    const size_t many = AdjacencyCache::reads_before_build(edge_table_bytes(*snap, "KNOWS", EdgeDirection::kOut));
    auto few = adjacency_for_many(*snap, "KNOWS", EdgeDirection::kOut, many - 1);
    ASSERT_TRUE(few.ok()) << few.error().message();
    EXPECT_FALSE(few.value().has_value()) << c.what;
    for (EdgeDirection direction : {EdgeDirection::kOut, EdgeDirection::kIn}) {
      auto block = adjacency_for_many(*snap, "KNOWS", direction, many);
      ASSERT_TRUE(block.ok()) << block.error().message();
      ASSERT_TRUE(block.value().has_value()) << c.what;
      ASSERT_EQ(*block.value() != nullptr, c.exact) << c.what;
      if (!c.exact) continue;
      for (uint64_t n = 0; n < 6; ++n) {
        std::vector<core::NodeId> listed;
        if (auto range = csr_neighbors(**block.value(), nid(n))) {
          listed.assign(range->partners.begin(), range->partners.end());
        }
        EXPECT_EQ(listed, snap->sorted_partners(nid(n), "KNOWS", direction).value()) << n;
      }
    }
  }
}

TEST(AdjacencyWhenDue, ReadsNodeByNodeUntilTheReadsPayForTheBlock) {
  for (bool memtable_edge : {false, true}) {
    testing::ReadFixture fx;
    fx.add_edge_tables("KNOWS", {{nid(1), nid(2), 1, props({})}, {nid(2), nid(3), 2, props({})}});
    if (memtable_edge) fx.put_edge("KNOWS", {nid(3), nid(1), 3, props({})});
    auto snap = fx.snapshot(testing::all_caches());
    const uint64_t due = AdjacencyCache::reads_before_build(edge_table_bytes(*snap, "KNOWS", EdgeDirection::kOut));
    // Each undecided answer counts one read; no block is built before the
    // last of them.
    for (uint64_t read = 1; read < due; ++read) {
      auto undecided = adjacency_when_due(*snap, "KNOWS", EdgeDirection::kOut);
      ASSERT_TRUE(undecided.ok()) << undecided.error().message();
      ASSERT_FALSE(undecided.value().has_value()) << read;
      EXPECT_EQ(snap->adjacency_cache()->size(), 0u);
    }
    auto decided = adjacency_when_due(*snap, "KNOWS", EdgeDirection::kOut);
    ASSERT_TRUE(decided.ok()) << decided.error().message();
    ASSERT_TRUE(decided.value().has_value());
    // With a memtable edge, the block merged with it decides too (kept
    // beside the tables' block).
    ASSERT_NE(*decided.value(), nullptr);
    for (uint64_t n = 0; n < 5; ++n) {
      std::vector<core::NodeId> listed;
      if (auto range = csr_neighbors(**decided.value(), nid(n))) {
        listed.assign(range->partners.begin(), range->partners.end());
      }
      EXPECT_EQ(listed, snap->sorted_partners(nid(n), "KNOWS", EdgeDirection::kOut).value()) << n;
    }
    EXPECT_EQ(snap->adjacency_cache()->size(), memtable_edge ? 2u : 1u);
    // Once held, the block is handed out straight away.
    auto again = adjacency_when_due(*snap, "KNOWS", EdgeDirection::kOut);
    ASSERT_TRUE(again.ok() && again.value().has_value());
    EXPECT_EQ(*again.value(), *decided.value());
  }
}

}  // namespace
}  // namespace velkor::storage
