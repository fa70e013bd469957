// The partner-ranks side-cars a flush writes beside its edge tables, and the
// numbering a cold adjacency block reads from them when it is first asked
// for (never while the block is built): equal to a numbering computed here
// from the staged edges, and ignored (the numbering then computed) when the
// side-car is missing, damaged, or does not number the table's partners.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/test_support.h"
#include "storage/read/adjacency_cache.h"
#include "storage/read/adjacency_for_many.h"
#include "storage/namespace_paths.h"
#include "storage/read/read_test_support.h"
#include "storage/session/writer_session.h"
#include "storage/sst/edges/partner_ranks_file.h"
#include "storage/store/memory_store.h"

namespace velkor::storage {
namespace {

using testing::nid;
using testing::props;

using core::testing::events;

class PartnerRanksFlushTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = InMemoryStore::create();
    counting_ = std::make_shared<testing::CountingStore>(store_);
    session_ = WriterSession::open(NamespaceStore{counting_, NamespaceLocation{"", "acme"}}).value();
  }

  // `count` distinct random edges among 200 nodes (fixed seed), staged,
  // committed and flushed; the model keeps them by direction.
  void flush_random_edges(size_t count) {
    std::mt19937_64 rng(11);
    std::set<std::pair<uint64_t, uint64_t>> pairs;
    while (pairs.size() < count) pairs.emplace(rng() % 200 + 1, rng() % 200 + 1);
    for (const auto& [a, b] : pairs) {
      ASSERT_TRUE(session_->stage_edge_upsert("KNOWS", nid(a), nid(b), WriteInput{props({}), 1}).ok());
      out_[nid(a)].insert(nid(b));
      in_[nid(b)].insert(nid(a));
    }
    ASSERT_TRUE(session_->commit_batch().ok());
    ASSERT_TRUE(session_->flush_memtable(core::Schema{}).ok());
  }

  // The side-cars the store holds beside the manifest's tables.
  std::vector<ObjectPath> sidecar_paths() {
    std::vector<ObjectPath> out;
    for (const SstDescriptor& d : session_->manifest().manifest.ssts) {
      auto relative = partner_ranks_path(d.path);
      if (!relative) continue;
      ObjectPath path = object_path(NamespaceLocation{"", "acme"}, {*relative});
      if (store_->get(path).ok()) out.push_back(path);
    }
    return out;
  }

  // A fresh snapshot with empty caches, as a newly opened client has.
  SharedCsr cold_block(EdgeDirection direction) {
    caches_ = testing::all_caches();
    snap_ = std::make_unique<Snapshot>(session_->take_snapshot(), caches_);
    // As a whole-graph expansion asks for it: for more nodes than any due count.
    auto block = adjacency_for_many(*snap_, "KNOWS", direction, size_t{1} << 40);
    EXPECT_TRUE(block.ok()) << block.error().message();
    return block.ok() && block.value().has_value() ? *block.value() : nullptr;
  }

  // The numbering computed from the model: every partner once, ascending,
  // and each block edge's partner's place among them.
  CsrPartnerRanks expected(const CsrAdjacency& block, EdgeDirection direction) {
    std::set<core::NodeId> partners;
    for (const auto& [key, list] : direction == EdgeDirection::kOut ? out_ : in_) partners.insert(list.begin(), list.end());
    CsrPartnerRanks want;
    want.distinct.assign(partners.begin(), partners.end());
    for (const core::NodeId& p : block.partners) {
      want.ranks.push_back(static_cast<uint32_t>(std::distance(partners.begin(), partners.find(p))));
    }
    return want;
  }

  // Gets of `path` the session's store has answered.
  size_t gets_of(const ObjectPath& path) const {
    const auto gets = counting_->gets();
    return static_cast<size_t>(
        std::count_if(gets.begin(), gets.end(), [&](const testing::CountingStore::Get& get) { return get.path == path.text(); }));
  }

  // The block's numbering as a whole-level read asks for it: a computed
  // one is marked so (an empty list of ranks), to tell it from a read one.
  std::shared_ptr<const CsrPartnerRanks> numbering(const SharedCsr& block) {
    return caches_.adjacency_cache->partner_ranks(*snap_, block, [] { return CsrPartnerRanks{}; });
  }

  std::shared_ptr<InMemoryStore> store_;
  std::shared_ptr<testing::CountingStore> counting_;
  std::unique_ptr<WriterSession> session_;
  std::map<core::NodeId, std::set<core::NodeId>> out_;
  std::map<core::NodeId, std::set<core::NodeId>> in_;
  SessionCaches caches_;
  std::unique_ptr<Snapshot> snap_;
};

TEST_F(PartnerRanksFlushTest, ColdBlockReadsTheNumberingTheModelGives) {
  flush_random_edges(3000);
  const std::vector<ObjectPath> paths = sidecar_paths();
  ASSERT_EQ(paths.size(), 2u);
  for (EdgeDirection direction : {EdgeDirection::kOut, EdgeDirection::kIn}) {
    const uint64_t read_before = events("adjacency.partner_ranks_read");
    counting_->clear();
    SharedCsr block = cold_block(direction);
    ASSERT_NE(block, nullptr);
    // Building the block alone reads no side-car.
    for (const ObjectPath& path : paths) EXPECT_EQ(gets_of(path), 0u) << path.text();
    EXPECT_EQ(events("adjacency.partner_ranks_read"), read_before);

    auto ranks = numbering(block);
    ASSERT_NE(ranks, nullptr);
    EXPECT_EQ(events("adjacency.partner_ranks_read"), read_before + 1);
    size_t sidecar_gets = 0;
    for (const ObjectPath& path : paths) sidecar_gets += gets_of(path);
    EXPECT_EQ(sidecar_gets, 1u);
    const CsrPartnerRanks want = expected(*block, direction);
    EXPECT_EQ(ranks->distinct, want.distinct);
    EXPECT_EQ(ranks->ranks, want.ranks);
    // Kept with the block: asked again, it is neither read nor computed.
    EXPECT_EQ(numbering(block), ranks);
    EXPECT_EQ(events("adjacency.partner_ranks_read"), read_before + 1);
  }
}

// Missing, damaged (a flipped byte) and whole but numbering other partners
// (two ranks exchanged, checksum made again): the numbering is computed when
// first asked for, and the block's partners are those of the model.
TEST_F(PartnerRanksFlushTest, MissingDamagedOrMismatchedSidecarIsIgnored) {
  flush_random_edges(500);
  const std::vector<ObjectPath> paths = sidecar_paths();
  ASSERT_EQ(paths.size(), 2u);
  std::map<std::string, std::string> original;
  for (const ObjectPath& path : paths) original[path.text()] = store_->get(path).value().bytes;

  enum class Harm { kMissing, kFlippedByte, kRanksExchanged };
  for (Harm harm : {Harm::kMissing, Harm::kFlippedByte, Harm::kRanksExchanged}) {
    for (const ObjectPath& path : paths) {
      std::string bytes = original[path.text()];
      ASSERT_TRUE(store_->delete_object(path).ok());
      if (harm == Harm::kMissing) continue;
      if (harm == Harm::kFlippedByte) {
        bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x40);
      } else {
        auto view = decode_partner_ranks(bytes);
        ASSERT_TRUE(view.has_value());
        std::vector<IdBytes> distinct(view->distinct_count);
        for (size_t k = 0; k < distinct.size(); ++k) std::copy_n(view->distinct + k * 16, 16, distinct[k].begin());
        std::vector<uint32_t> ranks;
        for (uint64_t e = 0; e < view->edge_count; ++e) ranks.push_back(view->rank(e));
        auto other = std::find_if(ranks.begin(), ranks.end(), [&](uint32_t r) { return r != ranks.front(); });
        ASSERT_NE(other, ranks.end());
        std::swap(ranks.front(), *other);
        bytes = encode_partner_ranks(distinct, ranks);
      }
      ASSERT_TRUE(store_->put(path, bytes).ok());
    }
    for (EdgeDirection direction : {EdgeDirection::kOut, EdgeDirection::kIn}) {
      const uint64_t read_before = events("adjacency.partner_ranks_read");
      const uint64_t ignored_before = events("adjacency.partner_ranks_ignored");
      SharedCsr block = cold_block(direction);
      ASSERT_NE(block, nullptr);
      EXPECT_EQ(events("adjacency.partner_ranks_ignored"), ignored_before);
      auto ranks = numbering(block);
      ASSERT_NE(ranks, nullptr);
      EXPECT_TRUE(ranks->ranks.empty()) << "computed, not read: " << static_cast<int>(harm);
      EXPECT_EQ(events("adjacency.partner_ranks_read"), read_before);
      EXPECT_EQ(events("adjacency.partner_ranks_ignored"), ignored_before + (harm == Harm::kMissing ? 0 : 1));
      for (const auto& [key, partners] : direction == EdgeDirection::kOut ? out_ : in_) {
        auto range = csr_neighbors(*block, key);
        ASSERT_TRUE(range.has_value());
        EXPECT_TRUE(std::equal(range->partners.begin(), range->partners.end(), partners.begin(), partners.end()));
      }
    }
  }
}

// A table holding a tombstone gets no side-car (its block is not the table
// as it lies); a type of two tables reads none.
TEST_F(PartnerRanksFlushTest, TombstonesAndSeveralTablesNumberOnFirstUse) {
  flush_random_edges(300);
  const auto& [a, partners] = *out_.begin();
  ASSERT_TRUE(session_->stage_edge_tombstone("KNOWS", a, *partners.begin()).ok());
  ASSERT_TRUE(session_->commit_batch().ok());
  ASSERT_TRUE(session_->flush_memtable(core::Schema{}).ok());
  EXPECT_EQ(sidecar_paths().size(), 2u);  // the first flush's two tables only
  const uint64_t read_before = events("adjacency.partner_ranks_read");
  // The block of two tables, one holding a tombstone, decides nothing
  // alone; whatever it is, it was read without a stored numbering.
  SharedCsr block = cold_block(EdgeDirection::kOut);
  if (block != nullptr) EXPECT_TRUE(numbering(block)->ranks.empty()) << "computed, not read";
  EXPECT_EQ(events("adjacency.partner_ranks_read"), read_before);
}

}  // namespace
}  // namespace velkor::storage
