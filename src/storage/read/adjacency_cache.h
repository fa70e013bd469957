// File: storage/read/adjacency_cache.h
//
// AdjacencyCache: CSR blocks by (manifest version, edge type, direction),
// shared by a writer session and its snapshots, bounded by a byte budget
// (VELKOR_ADJACENCY_BUDGET_MIB, default 512 MiB). Never invalidated: a new
// manifest version asks under a new key; eviction removes the smallest
// version first, ties by the smallest edge type bytewise, then the block
// inserted first. A block is always inserted, even when it alone exceeds
// the budget. Blocks are also kept in that order, so that an eviction
// costs O(log blocks): a writer that commits between reads leaves one block
// per version, and small graphs make many small blocks.
//
// adjacency_enabled() reads VELKOR_ADJACENCY on every call: off only for
// exactly "0".
//
// Thread safety: entries lock, then usage lock, both leaves, never held
// while a block is built; two builds of one key may overlap and the second
// to finish adopts the first's block.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "storage/read/csr_adjacency.h"
#include "storage/storage_error.h"

namespace velkor::storage {

bool adjacency_enabled();

struct AdjacencyKey {
  uint64_t version = 0;
  std::string edge_type;
  EdgeDirection direction = EdgeDirection::kOut;
  friend bool operator==(const AdjacencyKey&, const AdjacencyKey&) = default;
};

struct AdjacencyKeyHash {
  size_t operator()(const AdjacencyKey& key) const;
};

using SharedCsr = std::shared_ptr<const CsrAdjacency>;

class AdjacencyCache {
 public:
  // A budget of 0 becomes 1.
  explicit AdjacencyCache(uint64_t budget_bytes);
  AdjacencyCache(const AdjacencyCache&) = delete;
  AdjacencyCache& operator=(const AdjacencyCache&) = delete;

  SharedCsr get(const AdjacencyKey& key) const;
  // The cached block of `key`, or the one `build` makes (inserted within
  // the budget). A failed build is returned and nothing is inserted.
  StorageResult<SharedCsr> get_or_build(const AdjacencyKey& key,
                                        const std::function<StorageResult<CsrAdjacency>()>& build);

  // The partner numbering of `block`, a block this cache handed out: made
  // by `build` (outside the cache's locks) on the first call and kept
  // with the block, charged to the budget with it (blocks of older
  // versions may leave for it). For a block the cache no longer holds,
  // `build`'s result is returned and not kept.
  std::shared_ptr<const CsrPartnerRanks> partner_ranks(const SharedCsr& block,
                                                        const std::function<CsrPartnerRanks()>& build);

  // Counts one read of `key` that found no block; true once `needed` such
  // reads have been counted (the caller then builds it). The counts are
  // dropped when many keys pile up.
  bool note_read_without_block(const AdjacencyKey& key, uint64_t needed = kReadsBeforeBuild);
  // A block costs a read of every table of its type and direction, a read
  // of one node a few small reads: the block is built once the reads
  // without it add up to about one per kBytesPerRead of those tables, and
  // never before kReadsBeforeBuild reads.
  static constexpr uint32_t kReadsBeforeBuild = 8;
  static constexpr uint64_t kBytesPerRead = 64 * 1024;
  static uint64_t reads_before_build(uint64_t table_bytes) {
    return std::max<uint64_t>(kReadsBeforeBuild, table_bytes / kBytesPerRead);
  }

  uint64_t budget_bytes() const { return budget_bytes_; }
  uint64_t used_bytes() const;
  size_t size() const;

 private:
  // Where a block stands in the eviction order.
  struct EvictionRank {
    uint64_t version = 0;
    std::string edge_type;
    uint64_t inserted = 0;  // insertion sequence number
    auto operator<=>(const EvictionRank&) const = default;
  };
  struct Held {
    SharedCsr block;
    uint64_t inserted = 0;
    uint64_t cost = 0;  // what the entry is charged, its numbering included
    std::shared_ptr<const CsrPartnerRanks> ranks;
  };

  // Evicts in eviction order, sparing `kept`, until `cost` more bytes fit.
  // REQUIRES: both locks held.
  void evict_for(uint64_t cost, const AdjacencyKey* kept);

  const uint64_t budget_bytes_;
  mutable std::mutex entries_mutex_;
  std::unordered_map<AdjacencyKey, Held, AdjacencyKeyHash> entries_;  // guarded by entries_mutex_
  std::map<EvictionRank, AdjacencyKey> eviction_order_;  // guarded by entries_mutex_; one per entry
  uint64_t insertions_ = 0;                              // guarded by entries_mutex_
  std::unordered_map<AdjacencyKey, uint64_t, AdjacencyKeyHash> reads_without_block_;  // guarded by entries_mutex_
  mutable std::mutex usage_mutex_;
  uint64_t used_bytes_ = 0;  // guarded by usage_mutex_
};

}  // namespace velkor::storage
