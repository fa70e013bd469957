// AdjacencyCache against a plain model of its eviction rule: random builds
// of blocks of mixed sizes under several budgets, with the held blocks and
// the byte count compared after every step.
#include "storage/read/adjacency_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <random>
#include <string>
#include <vector>

namespace velkor::storage {
namespace {

// The key text of a set of tables named by `n`.
std::string tables(uint64_t n) { return "sst/level0/t" + std::to_string(n) + "-edges-fwd-KNOWS.csr\n"; }

// Holds blocks in the order of their last use (a hit or the insertion) and
// evicts from the front.
class ModelAdjacencyCache {
 public:
  explicit ModelAdjacencyCache(uint64_t budget) : budget_(std::max<uint64_t>(budget, 1)) {}

  void get_or_insert(const AdjacencyKey& key, uint64_t cost) {
    if (use(key)) return;
    while (used_ + cost > budget_ && !entries_.empty()) {
      used_ = entries_.front().second > used_ ? 0 : used_ - entries_.front().second;
      entries_.erase(entries_.begin());
    }
    entries_.emplace_back(key, cost);
    used_ += cost;
  }

  // Whether the key is held; if so it becomes the most recently used.
  bool use(const AdjacencyKey& key) {
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const auto& entry) { return entry.first == key; });
    if (it == entries_.end()) return false;
    auto entry = *it;
    entries_.erase(it);
    entries_.push_back(entry);
    return true;
  }
  uint64_t used_bytes() const { return used_; }
  size_t size() const { return entries_.size(); }

 private:
  uint64_t budget_;
  uint64_t used_ = 0;
  std::vector<std::pair<AdjacencyKey, uint64_t>> entries_;
};

TEST(AdjacencyCacheModelTest, MatchesPlainModelOnRandomBuilds) {
  const std::vector<std::string> types = {"", "K", "KNOWS", "LIKES", "\xff"};
  for (uint64_t budget : {0, 100, 400, 1500}) {
    SCOPED_TRACE("budget " + std::to_string(budget));
    std::mt19937_64 rng(budget);
    AdjacencyCache cache(budget);
    ModelAdjacencyCache model(budget);
    for (int step = 0; step < 800; ++step) {
      AdjacencyKey key{tables(1 + rng() % 5), types[rng() % types.size()],
                       rng() % 2 ? EdgeDirection::kOut : EdgeDirection::kIn};
      size_t edges = rng() % 40;
      auto build = [&]() -> StorageResult<CsrAdjacency> {
        CsrAdjacency block;
        block.edge_type = key.edge_type;
        block.offsets.assign(edges + 1, 0);
        return block;
      };
      SharedCsr block = cache.get_or_build(key, build).value();
      model.get_or_insert(key, csr_size_bytes(*block));
      ASSERT_EQ(cache.used_bytes(), model.used_bytes()) << "step " << step;
      ASSERT_EQ(cache.size(), model.size()) << "step " << step;
      // A probe marks what it finds as used, in both.
      AdjacencyKey probe{tables(1 + rng() % 5), types[rng() % types.size()],
                         rng() % 2 ? EdgeDirection::kOut : EdgeDirection::kIn};
      ASSERT_EQ(cache.get(probe) != nullptr, model.use(probe)) << "step " << step;
    }
  }
}

// A block of the tables named `n` with `edges` partners, keyed as the
// snapshot keys it.
SharedCsr cached_block(AdjacencyCache& cache, uint64_t n, size_t edges) {
  AdjacencyKey key{tables(n), "KNOWS", EdgeDirection::kOut};
  return cache
      .get_or_build(key,
                    [&]() -> StorageResult<CsrAdjacency> {
                      CsrAdjacency block;
                      block.edge_type = key.edge_type;
                      block.tables = key.tables;
                      block.direction = key.direction;
                      block.partners.assign(edges, core::NodeId());
                      block.offsets.assign(2, 0);
                      block.offsets[1] = static_cast<uint32_t>(edges);
                      return block;
                    })
      .value();
}

CsrPartnerRanks numbering_of(const CsrAdjacency& block) {
  return CsrPartnerRanks{{core::NodeId()}, std::vector<uint32_t>(block.partners.size(), 0)};
}

TEST(AdjacencyCachePartnerRanks, KeptAndChargedWithTheirBlock) {
  AdjacencyCache cache(10000);
  SharedCsr older = cached_block(cache, 1, 40);
  SharedCsr newer = cached_block(cache, 2, 40);
  const uint64_t blocks = cache.used_bytes();
  int builds = 0;
  auto build = [&] {
    ++builds;
    return numbering_of(*newer);
  };
  auto first = cache.partner_ranks(newer, build);
  EXPECT_EQ(cache.partner_ranks(newer, build), first) << "kept with the block";
  EXPECT_EQ(builds, 1);
  EXPECT_EQ(cache.used_bytes(), blocks + csr_ranks_size_bytes(*first));

  // A numbering past the budget evicts the older block, never its own.
  AdjacencyCache tight(csr_size_bytes(*older) * 2 + 100);
  SharedCsr old_block = cached_block(tight, 1, 40);
  SharedCsr new_block = cached_block(tight, 2, 40);
  auto big = [&] { return CsrPartnerRanks{std::vector<core::NodeId>(8), std::vector<uint32_t>(40, 0)}; };
  auto ranks = tight.partner_ranks(new_block, big);
  EXPECT_EQ(tight.get(AdjacencyKey{tables(1), "KNOWS", EdgeDirection::kOut}), nullptr);
  EXPECT_EQ(tight.get(AdjacencyKey{tables(2), "KNOWS", EdgeDirection::kOut}), new_block);
  EXPECT_EQ(tight.used_bytes(), csr_size_bytes(*new_block) + csr_ranks_size_bytes(*ranks));

  // A block the cache no longer holds gets a numbering it does not keep.
  const uint64_t before = tight.used_bytes();
  builds = 0;
  auto unkept = [&] {
    ++builds;
    return numbering_of(*old_block);
  };
  tight.partner_ranks(old_block, unkept);
  tight.partner_ranks(old_block, unkept);
  EXPECT_EQ(builds, 2);
  EXPECT_EQ(tight.used_bytes(), before);
}

}  // namespace
}  // namespace velkor::storage
