// The CSR block of an edge type is built only once enough reads of one
// version ask for it; until then the edge tables answer, the same edges
// with the same (absent) table properties.
#include <gtest/gtest.h>

#include "storage/read/read_test_support.h"

namespace velkor::storage {
namespace {

using testing::nid;
using testing::props;

// Reads one snapshot again and again while watching how many blocks the adjacency cache holds,
// then checks the threshold arithmetic and the per-key read counter on a cache of its own. The
// expected edges stay the same before and after the block appears, so a reader cannot tell which
// source answered.
TEST(CsrWhenDueTest, FirstReadsAnswerFromTheTablesThenTheBlockIsBuilt) {
  testing::ReadFixture fx;
  fx.add_edge_tables("KNOWS", {{nid(1), nid(2), 1, props({{"w", 1}})},
                               {nid(1), nid(3), 2, std::nullopt},
                               {nid(4), nid(1), 3, props({})}});
  fx.put_edge("KNOWS", {nid(1), nid(5), 4, props({{"m", 1}})});
  SessionCaches caches = testing::all_caches();
  auto snap = fx.snapshot(caches);

  // Partner 3 is missing because its table row is a deletion. The table edge to 2 was written with
  // w=1 but comes back without properties, while the edge put in memory keeps its m=1.
  const std::vector<EdgeRecord> expected{EdgeRecord{"KNOWS", nid(1), nid(2), 1, {}},
                                         EdgeRecord{"KNOWS", nid(1), nid(5), 4, props({{"m", 1}})}};
  EXPECT_EQ(snap->edge_lookup_via_csr(nid(1), "KNOWS", EdgeDirection::kOut).value(), expected);
  EXPECT_EQ(snap->sorted_partners(nid(1), "KNOWS", EdgeDirection::kIn).value(), std::vector{nid(4)});
  EXPECT_EQ(caches.adjacency_cache->size(), 0u);
  // Starts at 2 because the out lookup above was already the first read. The in-direction read
  // between them left no block.
  for (uint32_t read = 2; read <= AdjacencyCache::kReadsBeforeBuild; ++read) {
    ASSERT_EQ(snap->edge_lookup_via_csr(nid(1), "KNOWS", EdgeDirection::kOut).value(), expected) << read;
  }
  EXPECT_EQ(caches.adjacency_cache->size(), 1u);  // the out block
  EXPECT_EQ(snap->edge_lookup_via_csr(nid(1), "KNOWS", EdgeDirection::kOut).value(), expected);
  EXPECT_EQ(snap->sorted_partners(nid(1), "KNOWS", EdgeDirection::kOut).value(), (std::vector{nid(2), nid(5)}));
}

TEST(CsrWhenDueTest, LargerTablesWaitForMoreReads) {
  EXPECT_EQ(AdjacencyCache::reads_before_build(0), AdjacencyCache::kReadsBeforeBuild);
  EXPECT_EQ(AdjacencyCache::reads_before_build(8 * AdjacencyCache::kBytesPerRead), 8u);
  // The spare 5 bytes add no read: the division rounds down.
  EXPECT_EQ(AdjacencyCache::reads_before_build(2000 * AdjacencyCache::kBytesPerRead + 5), 2000u);
  AdjacencyCache cache(1 << 20);
  AdjacencyKey key{"sst/level0/t-edges-fwd-KNOWS.csr\n", "KNOWS", EdgeDirection::kOut};
  // With a threshold of 20, reads 1 to 19 answer false and the twentieth reports that the block is
  // due.
  for (int read = 1; read < 20; ++read) EXPECT_FALSE(cache.note_read_without_block(key, 20)) << read;
  EXPECT_TRUE(cache.note_read_without_block(key, 20));
}

}  // namespace
}  // namespace velkor::storage
