// File: storage/read/adjacency_cache.h
//
// AdjacencyCache: CSR blocks by (the edge tables they are built from, edge
// type, direction), shared by a writer session and its snapshots, bounded
// by a byte budget (VELKOR_ADJACENCY_BUDGET_MIB, default 512 MiB). A block
// holds only what tables hold (lookups merge the memtable in), and a table
// path names one immutable object, so a block stays right for every
// manifest version with the same tables of its type and direction: a
// commit, or a flush of other types, leaves it in use. Never invalidated: a
// flush or compaction of the type asks under a new key; eviction removes
// the block least recently used first. A block is always inserted, even
// when it alone exceeds the budget. Blocks are also kept in that order, so
// that an eviction costs O(log blocks).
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
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "storage/memtable/memtable.h"
#include "storage/read/csr_adjacency.h"
#include "storage/storage_error.h"

namespace velkor::storage {

class Snapshot;

bool adjacency_enabled();

struct AdjacencyKey {
  // The relative paths of the type and direction's tables in index order,
  // each followed by a newline (adjacency_tables in adjacency_builder.h).
  std::string tables;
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

  // The block of `key`, marked as used now; null when not held.
  SharedCsr get(const AdjacencyKey& key);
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
  // As above, the first call reading the numbering from the side-car of
  // the block's one table (read_stored_ranks, through `snap`) when it
  // numbers the block, and calling `build` only when it does not.
  std::shared_ptr<const CsrPartnerRanks> partner_ranks(const Snapshot& snap, const SharedCsr& block,
                                                        const std::function<CsrPartnerRanks()>& build);

  // A value built from the tables of many edge types and more (the
  // algorithms' whole-graph copy), kept among the blocks under `key` (one
  // no block has: see derived_key): charged `cost` and evicted least
  // recently used first like a block. keep_derived replaces what `key`
  // held; a value that alone exceeds the budget is not kept. get_derived
  // marks the value used now; null when not held.
  std::shared_ptr<const void> get_derived(const AdjacencyKey& key);
  void keep_derived(const AdjacencyKey& key, std::shared_ptr<const void> value, uint64_t cost);
  // A key of derived values named `name`, apart from every block's key.
  static AdjacencyKey derived_key(std::string_view name) { return AdjacencyKey{"\n" + std::string(name), "", EdgeDirection::kOut}; }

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

  // The key a block merged with the edges of memtable map `map` over the
  // tables' block of `tables_key` is kept under (merged_partner_block.h):
  // the tables' key with a number of its own, the same for the same map
  // as long as one of the last kKeptMergedKeys maps asked is that map
  // (known by a weak reference, never another map at a freed one's
  // address), a new one otherwise.
  static constexpr size_t kKeptMergedKeys = 8;
  AdjacencyKey merged_key(const std::shared_ptr<const MemMap>& map, const AdjacencyKey& tables_key);

  uint64_t budget_bytes() const { return budget_bytes_; }
  uint64_t used_bytes() const;
  size_t size() const;

 private:
  struct Held {
    SharedCsr block;
    uint64_t used = 0;  // the use sequence number of its last use, its place in eviction_order_
    uint64_t cost = 0;  // what the entry is charged, its numbering included
    std::shared_ptr<const CsrPartnerRanks> ranks;
    std::shared_ptr<const void> derived;  // set on derived entries, which have no block
  };

  // Evicts in eviction order, sparing `kept`, until `cost` more bytes fit.
  // REQUIRES: both locks held.
  void evict_for(uint64_t cost, const AdjacencyKey* kept);
  // Moves `held` (of `key`) to the most recently used end. REQUIRES: entries lock.
  void touch(const AdjacencyKey& key, Held& held);

  const uint64_t budget_bytes_;
  mutable std::mutex entries_mutex_;
  std::unordered_map<AdjacencyKey, Held, AdjacencyKeyHash> entries_;  // guarded by entries_mutex_
  // Last use (ascending) → key, one per entry.
  std::map<uint64_t, AdjacencyKey> eviction_order_;  // guarded by entries_mutex_
  uint64_t uses_ = 0;                                // guarded by entries_mutex_
  std::unordered_map<AdjacencyKey, uint64_t, AdjacencyKeyHash> reads_without_block_;  // guarded by entries_mutex_
  struct MergedKey {
    std::weak_ptr<const MemMap> map;
    bool null_map = false;
    AdjacencyKey tables_key;
    AdjacencyKey key;
  };
  std::mutex merged_mutex_;  // a leaf lock
  std::deque<MergedKey> merged_keys_;  // most recent first; guarded by merged_mutex_
  uint64_t merged_count_ = 0;          // guarded by merged_mutex_
  mutable std::mutex usage_mutex_;
  uint64_t used_bytes_ = 0;  // guarded by usage_mutex_
};

}  // namespace velkor::storage
