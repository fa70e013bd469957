// The row-degrees side-cars the first flush writes beside its edge tables,
// and the row-aligned degrees a cold count reads from them: each row's
// degree and the partners that are no live row equal a count made here
// from the staged nodes and edges, read without the node table's ids; and
// when the side-car is missing, damaged, cut, or whole but made for other
// tables, ignored (the degrees then laid out from the tables, still equal
// to the model's). A later flush, whose node table is not the only one,
// writes none.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/test_support.h"
#include "storage/namespace_paths.h"
#include "storage/read/read_test_support.h"
#include "storage/read/row_aligned_degrees.h"
#include "storage/session/writer_session.h"
#include "storage/sst/edges/row_degrees_file.h"
#include "storage/store/memory_store.h"

namespace velkor::storage {
namespace {

using testing::nid;
using testing::props;

using core::testing::events;

constexpr uint64_t kNodes = 500;
// Partners above kNodes are never stored: strays of the step read the
// other way.
constexpr uint64_t kEnds = kNodes + 20;

class RowDegreesFlushTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = InMemoryStore::create();
    session_ = WriterSession::open(NamespaceStore{store_, NamespaceLocation{"", "acme"}}).value();
    std::mt19937_64 rng(29);
    for (uint64_t n = 1; n <= kNodes; ++n) {
      ASSERT_TRUE(session_->stage_node_upsert("V", nid(n), WriteInput{props({}), 1}).ok());
    }
    for (uint64_t n = 2; n <= kNodes; n += 2) pairs_.emplace(1, n);  // node 1 is a hub
    for (uint64_t n = 3; n <= 60; n += 7) pairs_.emplace(n, n);
    while (pairs_.size() < 3000) pairs_.emplace(rng() % kEnds + 1, rng() % kEnds + 1);
    for (const auto& [a, b] : pairs_) {
      ASSERT_TRUE(session_->stage_edge_upsert("KNOWS", nid(a), nid(b), WriteInput{props({}), 1}).ok());
    }
    ASSERT_TRUE(session_->commit_batch().ok());
    ASSERT_TRUE(session_->flush_memtable(core::Schema{}).ok());
  }

  // The side-cars in the store, by the path of their table.
  std::map<std::string, ObjectPath> sidecars() {
    std::map<std::string, ObjectPath> out;
    for (const SstDescriptor& d : session_->manifest().manifest.ssts) {
      auto relative = row_degrees_path(d.path);
      if (!relative) continue;
      ObjectPath path = object_path(NamespaceLocation{"", "acme"}, {*relative});
      if (store_->get(path).ok()) out.emplace(d.path, path);
    }
    return out;
  }

  // The model's degree of each row (rows are the nodes 1..kNodes, their
  // ids ascending) and the step's strays, `out` taking the relationships
  // forwards.
  void expect_model(bool out) {
    SessionCaches caches = testing::all_caches();  // cold, as a newly opened client
    Snapshot snap(session_->take_snapshot(), caches);
    auto aligned = row_aligned_degrees(snap, "KNOWS", out ? EdgeDirection::kOut : EdgeDirection::kIn);
    ASSERT_TRUE(aligned.ok()) << aligned.error().message();
    ASSERT_TRUE(aligned.value().has_value());
    std::vector<uint32_t> degrees(kNodes, 0);
    std::set<uint64_t> partners;
    for (const auto& [a, b] : pairs_) {
      const uint64_t key = out ? a : b;
      if (key <= kNodes) ++degrees[key - 1];
      partners.insert(out ? b : a);
    }
    uint64_t strays = 0;
    for (uint64_t p : partners) strays += p > kNodes ? 1 : 0;
    ASSERT_EQ(aligned.value()->size(), static_cast<size_t>(kNodes));
    for (size_t r = 0; r < kNodes; ++r) EXPECT_EQ(aligned.value()->degree(r), degrees[r]) << r;
    EXPECT_EQ(aligned.value()->partner_strays(), strays);
  }

  std::shared_ptr<InMemoryStore> store_;
  std::unique_ptr<WriterSession> session_;
  std::set<std::pair<uint64_t, uint64_t>> pairs_;
};

TEST_F(RowDegreesFlushTest, ColdRowDegreesComeFromTheSidecars) {
  ASSERT_EQ(sidecars().size(), 2u);
  for (bool out : {true, false}) {
    const uint64_t stored = events("storage::row_aligned_degrees.stored");
    const uint64_t listed = events("storage::row_aligned_degrees.listed_ids");
    expect_model(out);
    EXPECT_EQ(events("storage::row_aligned_degrees.stored"), stored + 1);
    EXPECT_EQ(events("storage::row_aligned_degrees.listed_ids"), listed);
  }
}

TEST_F(RowDegreesFlushTest, MissingDamagedCutOrOtherTablesSidecarIsIgnored) {
  const std::map<std::string, ObjectPath> found = sidecars();
  ASSERT_EQ(found.size(), 2u);
  std::vector<ObjectPath> paths;
  std::vector<std::string> original;
  for (const auto& [table, path] : found) {
    paths.push_back(path);
    original.push_back(store_->get(path).value().bytes);
  }
  // Whole and checksummed, but naming another node table, or another row
  // count.
  auto renamed = [](const std::string& bytes, const std::string& node_table, uint64_t extra_rows) {
    auto view = decode_row_degrees(bytes);
    EXPECT_TRUE(view.has_value());
    std::vector<uint32_t> degrees;
    for (uint64_t r = 0; r < view->row_count; ++r) {
      uint32_t degree = 0;
      std::memcpy(&degree, view->degrees + r * 4, 4);  // little-endian, as the machine
      degrees.push_back(degree);
    }
    degrees.resize(degrees.size() + extra_rows, 0);
    return encode_row_degrees(view->edges, node_table, view->partner_strays, degrees);
  };
  enum class Harm { kMissing, kFlippedByte, kCut, kOtherEdgeTable, kOtherNodeTable, kOtherRowCount };
  for (Harm harm : {Harm::kMissing, Harm::kFlippedByte, Harm::kCut, Harm::kOtherEdgeTable, Harm::kOtherNodeTable,
                    Harm::kOtherRowCount}) {
    for (size_t t = 0; t < paths.size(); ++t) {
      std::string bytes = original[t];
      ASSERT_TRUE(store_->delete_object(paths[t]).ok());
      switch (harm) {
        case Harm::kMissing:
          continue;
        case Harm::kFlippedByte:
          bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x10);
          break;
        case Harm::kCut:
          bytes.resize(bytes.size() - 4);
          break;
        case Harm::kOtherEdgeTable:
          bytes = original[1 - t];
          break;
        case Harm::kOtherNodeTable:
          bytes = renamed(bytes, "sst/level0/0190-other-nodes.parquet", 0);
          break;
        case Harm::kOtherRowCount: {
          auto view = decode_row_degrees(bytes);
          ASSERT_TRUE(view.has_value());
          bytes = renamed(bytes, std::string(view->node_table_path), 1);
          break;
        }
      }
      ASSERT_TRUE(store_->put(paths[t], bytes).ok());
    }
    for (bool out : {true, false}) {
      const uint64_t stored = events("storage::row_aligned_degrees.stored");
      const uint64_t ignored = events("storage::row_aligned_degrees.stored_ignored");
      expect_model(out);
      EXPECT_EQ(events("storage::row_aligned_degrees.stored"), stored) << static_cast<int>(harm);
      EXPECT_EQ(events("storage::row_aligned_degrees.stored_ignored"), ignored + (harm == Harm::kMissing ? 0 : 1))
          << static_cast<int>(harm);
    }
  }
}

TEST_F(RowDegreesFlushTest, ALaterFlushWritesNone) {
  ASSERT_TRUE(session_->stage_node_upsert("V", nid(kNodes + 100), WriteInput{props({}), 1}).ok());
  ASSERT_TRUE(session_->stage_edge_upsert("LIKES", nid(1), nid(kNodes + 100), WriteInput{props({}), 1}).ok());
  ASSERT_TRUE(session_->commit_batch().ok());
  ASSERT_TRUE(session_->flush_memtable(core::Schema{}).ok());
  EXPECT_EQ(sidecars().size(), 2u);  // the first flush's KNOWS tables only
}

TEST(RowDegreesFileTest, NamesFollowTheTable) {
  EXPECT_EQ(row_degrees_path("sst/level0/0190-edges-inv-KNOWS.csr"), "sst/level0/0190-edges-inv-KNOWS.rowdeg.bin");
  EXPECT_EQ(row_degrees_path("0190-edges-fwd-KNOWS.csr"), "0190-edges-fwd-KNOWS.rowdeg.bin");
  EXPECT_FALSE(row_degrees_path("sst/level0/0190-nodes.parquet").has_value());
  const std::string near_limit = "0190-edges-fwd-" + std::string(255 - 19, 'T') + ".csr";
  EXPECT_FALSE(row_degrees_path(near_limit).has_value());
}

// Every single flipped byte and every cut of a small side-car is refused by
// its frame; the bytes as written read back.
TEST(RowDegreesFileTest, EveryFlipAndCutIsRefused) {
  const EdgeDegreesBinding binding{3, 6, 11, 22, 33};
  const std::vector<uint32_t> degrees = {1, 0, 3, 2};
  const std::string bytes = encode_row_degrees(binding, "sst/level0/n.parquet", 5, degrees);
  auto view = decode_row_degrees(bytes);
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(view->edges, binding);
  EXPECT_EQ(view->node_table_path, "sst/level0/n.parquet");
  EXPECT_EQ(view->row_count, 4u);
  EXPECT_EQ(view->partner_strays, 5u);
  EXPECT_EQ(view->degrees[2 * 4], 3u);
  for (size_t i = 0; i < bytes.size(); ++i) {
    for (uint8_t bit : {0x01, 0x80}) {
      std::string flipped = bytes;
      flipped[i] = static_cast<char>(flipped[i] ^ bit);
      EXPECT_FALSE(decode_row_degrees(flipped).has_value()) << "byte " << i;
    }
  }
  for (size_t n = 0; n < bytes.size(); ++n) EXPECT_FALSE(decode_row_degrees(bytes.substr(0, n)).has_value()) << n;
}

}  // namespace
}  // namespace velkor::storage
