// Memtable edge reads by key range agree with a scan of the map, across map
// versions, tombstones and the staged overlay.
#include "storage/read/mem_edge_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "storage/read/read_test_support.h"

namespace velkor::storage {
namespace {

using testing::EdgeVersion;
using testing::nid;
using testing::props;

SessionCaches byte_cache_only(uint64_t budget) {
  SessionCaches caches;
  caches.sst_cache = build_byte_cache(budget);
  caches.property_indexes = std::make_shared<PropertyIndexRegistry>();
  return caches;
}

// Keeps a plain std::map as the model of the live KNOWS edges and compares both read directions
// with it for every node. An edge from a node to itself belongs in both expected lists.
TEST(MemEdgeIndexTest, EdgeReadsByKeyRangeMatchAScanOfTheMap) {
  testing::ReadFixture fx;
  // The fixed seed makes each run draw the same edges.
  std::mt19937_64 random(5);
  std::map<std::pair<uint64_t, uint64_t>, uint64_t> knows;  // (src, dst) -> lsn of the newest put
  uint64_t lsn = 0;
  auto check = [&](bool staged) {
    auto snap = fx.snapshot(byte_cache_only(1 << 20), staged);
    for (uint64_t node = 0; node < 12; ++node) {
      std::vector<std::pair<core::NodeId, core::NodeId>> want_out, want_in;
      for (const auto& [edge, unused] : knows) {
        if (edge.first == node) want_out.emplace_back(nid(edge.first), nid(edge.second));
        if (edge.second == node) want_in.emplace_back(nid(edge.first), nid(edge.second));
      }
      for (bool out : {true, false}) {
        auto got = out ? snap->out_edges("KNOWS", nid(node)) : snap->in_edges("KNOWS", nid(node));
        ASSERT_TRUE(got.ok());
        std::vector<std::pair<core::NodeId, core::NodeId>> seen;
        for (const EdgeRecord& e : got.value()) seen.emplace_back(e.src, e.dst);
        // Both sides are sorted, so the comparison does not depend on the order in which the reads
        // return edges.
        std::sort(seen.begin(), seen.end());
        std::sort(want_out.begin(), want_out.end());
        std::sort(want_in.begin(), want_in.end());
        EXPECT_EQ(seen, out ? want_out : want_in) << node << (out ? " out" : " in");
      }
    }
  };
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 40; ++i) {
      uint64_t src = random() % 12;
      uint64_t dst = random() % 12;
      fx.put_edge("KNOWS", EdgeVersion{nid(src), nid(dst), ++lsn, props({{"w", int64_t(i)}})});
      // With 12 ids on each side pairs can repeat; a repeat only replaces the LSN here, as the
      // edge must still be read once.
      knows[{src, dst}] = lsn;
      // The same two nodes joined the other way under a second type: a read that strayed out of
      // its type's range would return these.
      fx.put_edge("OTHER", EdgeVersion{nid(dst), nid(src), ++lsn, props({})});
    }
    check(false);  // each round reads a new map version
  }
  // A tombstone hides an edge; the staged overlay adds one.
  auto first = *knows.begin();
  // An edge version without properties is the tombstone.
  fx.put_edge("KNOWS", EdgeVersion{nid(first.first.first), nid(first.first.second), ++lsn, std::nullopt});
  knows.erase(first.first);
  fx.stage_edge("KNOWS", EdgeVersion{nid(11), nid(0), ++lsn, props({})});
  knows[{11, 0}] = lsn;
  check(true);
}

TEST(MemEdgeIndexTest, IndexesFollowTheirMapAndKeepOnlyTheLastFew) {
  Memtable memtable;
  // Tombstones are enough for this test, since the index is built from keys alone.
  memtable.insert(MemKey::edge("E", nid(1), nid(2)), 1, MemValue::tombstone());
  MemInEdgeIndexes indexes;
  MemtableView first = memtable.view();
  auto index = indexes.get(first, "E");
  EXPECT_EQ(*index, (MemInEdgeIndex{{nid(2), nid(1)}}));
  // Compares pointers, not contents: the second call must hand back the same object.
  EXPECT_EQ(indexes.get(first, "E"), index);  // kept
  memtable.insert(MemKey::edge("E", nid(3), nid(2)), 2, MemValue::tombstone());
  MemtableView second = memtable.view();
  EXPECT_EQ(*indexes.get(second, "E"), (MemInEdgeIndex{{nid(2), nid(1)}, {nid(2), nid(3)}}));
  EXPECT_TRUE(indexes.get(second, "F")->empty());
  // Four further types on the second map are as many builds as kKept allows, which pushes out the
  // entry for the first map and E.
  for (int i = 0; i < static_cast<int>(MemInEdgeIndexes::kKept); ++i) indexes.get(second, "T" + std::to_string(i));
  // The local pointer still holds the old index, so a rebuilt one cannot have the same address.
  EXPECT_NE(indexes.get(first, "E"), index);  // dropped, built again
}

}  // namespace
}  // namespace velkor::storage
