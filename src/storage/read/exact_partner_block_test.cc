// Snapshot::exact_partner_block: the block handed out alone decides every
// node's partners, its lists the ones sorted_partners returns: the tables'
// block, or with the memtable's edges (committed or tombstoned) and the
// tables' tombstones worked in by LSN, a block merged from both.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

#include "storage/database/database.h"
#include "storage/read/csr_adjacency.h"
#include "storage/read/read_test_support.h"
#include "storage/read/snapshot.h"

namespace velkor::storage {
namespace {

using testing::nid;

class ExactPartnerBlockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> counter{0};
    auto opened = Database::open("memory://exact-partner-block-" + std::to_string(counter++), 1 << 20);
    ASSERT_TRUE(opened.ok());
    db_ = opened.value();
  }
  void TearDown() override { ::unsetenv("VELKOR_ADJACENCY"); }

  void edge(const std::string& type, uint8_t s, uint8_t d, bool tombstone = false) {
    db_->with_session([&](WriterSession& session) {
      auto staged = tombstone ? session.stage_edge_tombstone(type, nid(s), nid(d))
                              : session.stage_edge_upsert(type, nid(s), nid(d), WriteInput{});
      ASSERT_TRUE(staged.ok());
    });
  }
  void commit(bool flush) {
    db_->with_session([&](WriterSession& session) {
      ASSERT_TRUE(session.commit_batch().ok());
      if (flush) {
        ASSERT_TRUE(session.flush_memtable(session.manifest().manifest.schema).ok());
      }
    });
  }
  // (block present, partners from the block, partners from sorted_partners)
  std::tuple<bool, std::vector<core::NodeId>, std::vector<core::NodeId>> read(uint8_t node, EdgeDirection dir) {
    return db_->with_committed_snapshot([&](const Snapshot& snap) {
      auto block = snap.exact_partner_block("K", dir);
      EXPECT_TRUE(block.ok());
      std::vector<core::NodeId> from_block;
      if (block.ok() && *block) {
        if (auto range = csr_neighbors(*block->value(), nid(node))) {
          from_block.assign(range->partners.begin(), range->partners.end());
        }
      }
      auto sorted = snap.sorted_partners(nid(node), "K", dir);
      EXPECT_TRUE(sorted.ok());
      return std::make_tuple(block.ok() && block->has_value(), from_block, sorted.value());
    });
  }

  std::shared_ptr<Database> db_;
};

TEST_F(ExactPartnerBlockTest, OnlyWhileTheTablesAloneDecide) {
  edge("K", 1, 3);
  edge("K", 1, 2);
  edge("K", 4, 1);
  commit(true);
  auto [exact, block, sorted] = read(1, EdgeDirection::kOut);
  EXPECT_TRUE(exact);
  EXPECT_EQ(sorted, (std::vector{nid(2), nid(3)}));
  EXPECT_EQ(block, sorted);
  std::tie(exact, block, sorted) = read(1, EdgeDirection::kIn);
  EXPECT_TRUE(exact);
  EXPECT_EQ(block, (std::vector{nid(4)}));

  // An edge of another type in the memtable changes nothing for K.
  edge("J", 1, 5);
  commit(false);
  EXPECT_TRUE(std::get<0>(read(1, EdgeDirection::kOut)));

  // A committed K edge and a tombstone: the memtable wins over the table
  // by LSN, in the merged block as node by node.
  edge("K", 1, 5);
  edge("K", 1, 2, true);
  edge("K", 6, 1);
  commit(false);
  std::tie(exact, block, sorted) = read(1, EdgeDirection::kOut);
  EXPECT_TRUE(exact);
  EXPECT_EQ(sorted, (std::vector{nid(3), nid(5)}));
  EXPECT_EQ(block, sorted);
  std::tie(exact, block, sorted) = read(1, EdgeDirection::kIn);
  EXPECT_EQ(sorted, (std::vector{nid(4), nid(6)}));
  EXPECT_EQ(block, sorted);
  // A node whose one relationship was deleted is no key.
  edge("K", 4, 1, true);
  commit(false);
  std::tie(exact, block, sorted) = read(4, EdgeDirection::kOut);
  EXPECT_TRUE(exact);
  EXPECT_TRUE(sorted.empty());
  EXPECT_EQ(block, sorted);

  // Flushed, the tombstones sit in a second table; the block merged from
  // both tables drops them.
  commit(true);
  std::tie(exact, block, sorted) = read(1, EdgeDirection::kOut);
  EXPECT_TRUE(exact);
  EXPECT_EQ(sorted, (std::vector{nid(3), nid(5)}));
  EXPECT_EQ(block, sorted);
  std::tie(exact, block, sorted) = read(1, EdgeDirection::kIn);
  EXPECT_EQ(block, (std::vector{nid(6)}));
  EXPECT_EQ(block, sorted);

  ::setenv("VELKOR_ADJACENCY", "0", 1);
  EXPECT_FALSE(std::get<0>(read(4, EdgeDirection::kOut)));
}

}  // namespace
}  // namespace velkor::storage
