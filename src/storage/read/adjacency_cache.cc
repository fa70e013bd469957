/*
 * Keeps adjacency blocks, their partner ranks and derived values in memory under one byte budget,
 * dropping the least recently used entries first. A lookup stamps its entry with a fresh use
 * number, and eviction_order_ lists the keys by that number, so the two containers must change
 * together under entries_mutex_. usage_mutex_ guards the byte count and is taken after
 * entries_mutex_ where both are needed. Blocks and ranks are built with no lock held, so the
 * result is checked against the entries again before it is stored.
 */
#include "storage/read/adjacency_cache.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string_view>

#include "core/profile.h"
#include "storage/read/adjacency_stored_ranks.h"

namespace velkor::storage {

bool adjacency_enabled() {
  // Unset means on, and so does any text other than exactly "0", the empty one included.
  const char* value = std::getenv("VELKOR_ADJACENCY");
  return value == nullptr || std::string_view(value) != "0";
}

size_t AdjacencyKeyHash::operator()(const AdjacencyKey& key) const {
  size_t h = std::hash<std::string>()(key.edge_type);
  h ^= std::hash<std::string>()(key.tables) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return h * 2 + static_cast<size_t>(key.direction);
}

AdjacencyCache::AdjacencyCache(uint64_t budget_bytes) : budget_bytes_(std::max<uint64_t>(budget_bytes, 1)) {}

SharedCsr AdjacencyCache::get(const AdjacencyKey& key) {
  std::lock_guard lock(entries_mutex_);
  if (entries_.empty()) return nullptr;
  auto found = entries_.find(key);
  if (found == entries_.end()) return nullptr;
  touch(found->first, found->second);
  return found->second.block;
}

// Requires entries_mutex_. The node is taken out and put back under the new number, which spares
// copying the key; uses_ only grows, so the numbers stay unique.
void AdjacencyCache::touch(const AdjacencyKey& key, Held& held) {
  auto node = eviction_order_.extract(held.used);
  held.used = uses_++;
  if (node.empty()) {
    eviction_order_.emplace(held.used, key);
    return;
  }
  node.key() = held.used;
  eviction_order_.insert(std::move(node));
}

StorageResult<SharedCsr> AdjacencyCache::get_or_build(const AdjacencyKey& key,
                                                       const std::function<StorageResult<CsrAdjacency>()>& build) {
  if (SharedCsr hit = get(key)) return hit;
  VELKOR_ASSIGN_OR_RETURN(CsrAdjacency built, build());
  auto block = std::make_shared<const CsrAdjacency>(std::move(built));
  uint64_t cost = csr_size_bytes(*block);

  std::lock_guard entries_lock(entries_mutex_);
  // Another thread may have built the same block meanwhile; the first one stored is shared and
  // this one dropped.
  if (auto found = entries_.find(key); found != entries_.end()) return found->second.block;
  std::lock_guard usage_lock(usage_mutex_);
  // Evicting before the insert keeps the new block from being its own victim. A block larger than
  // the whole budget empties the cache and is still kept.
  evict_for(cost, nullptr);
  uint64_t used = uses_++;
  entries_.emplace(key, Held{block, used, cost, nullptr});
  eviction_order_.emplace(used, key);
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  used_bytes_ = used_bytes_ > kMax - cost ? kMax : used_bytes_ + cost;
  return SharedCsr(block);
}

// Requires both locks. With a budget of 100, entries of 60 (older) and 30, and a cost of 50, the
// 60 goes and 30 + 50 fits. The first test catches a sum that would overflow, and `kept` is passed
// over even when it is the oldest.
void AdjacencyCache::evict_for(uint64_t cost, const AdjacencyKey* kept) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  auto next = eviction_order_.begin();
  while ((used_bytes_ > kMax - cost || used_bytes_ + cost > budget_bytes_) && next != eviction_order_.end()) {
    if (kept != nullptr && next->second == *kept) {
      ++next;
      continue;
    }
    auto victim = entries_.find(next->second);
    used_bytes_ = used_bytes_ > victim->second.cost ? used_bytes_ - victim->second.cost : 0;
    entries_.erase(victim);
    next = eviction_order_.erase(next);
  }
}

std::shared_ptr<const CsrPartnerRanks> AdjacencyCache::partner_ranks(const SharedCsr& block,
                                                                     const std::function<CsrPartnerRanks()>& build) {
  const AdjacencyKey key{block->tables, block->edge_type, block->direction};
  auto held = [&]() -> Held* {
    auto found = entries_.find(key);
    // The pointer is compared too: the key's entry may have been evicted and rebuilt, and ranks
    // belong to the very block they were numbered from.
    return found != entries_.end() && found->second.block == block ? &found->second : nullptr;
  };
  {
    std::lock_guard lock(entries_mutex_);
    if (Held* entry = held(); entry != nullptr && entry->ranks) return entry->ranks;
  }
  auto ranks = std::make_shared<const CsrPartnerRanks>(build());
  const uint64_t cost = csr_ranks_size_bytes(*ranks);
  std::lock_guard entries_lock(entries_mutex_);
  Held* entry = held();
  // The block has left the cache, so the ranks go to this caller alone and are not charged.
  if (entry == nullptr) return ranks;
  if (entry->ranks) return entry->ranks;  // another read numbered it meanwhile
  std::lock_guard usage_lock(usage_mutex_);
  evict_for(cost, &key);  // erasing other entries leaves `entry` where it is
  entry->ranks = ranks;
  // The entry carries the cost of its ranks, so evicting it gives back both: a block of 40 with
  // ranks of 10 returns 50.
  entry->cost += cost;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  used_bytes_ = used_bytes_ > kMax - cost ? kMax : used_bytes_ + cost;
  return ranks;
}

std::shared_ptr<const CsrPartnerRanks> AdjacencyCache::partner_ranks(const Snapshot& snap, const SharedCsr& block,
                                                                     const std::function<CsrPartnerRanks()>& build) {
  // The stored ranks are read inside the build callback, hence only when the cache holds none, and
  // without a lock.
  return partner_ranks(block, [&]() -> CsrPartnerRanks {
    if (std::optional<CsrPartnerRanks> stored = read_stored_ranks(snap, *block)) return std::move(*stored);
    return build();
  });
}

// Gives the same key for the same map and tables while the pair is among the kept ones. Once
// pushed out by newer pairs, it gets a new number and so a new key.
AdjacencyKey AdjacencyCache::merged_key(const std::shared_ptr<const MemMap>& map, const AdjacencyKey& tables_key) {
  std::lock_guard lock(merged_mutex_);
  for (const MergedKey& held : merged_keys_) {
    // A freed map's weak reference locks to null: only a null map matches
    // a null map's entry.
    const bool same_map = map == nullptr ? held.null_map : !held.null_map && held.map.lock() == map;
    if (held.tables_key == tables_key && same_map) return held.key;
  }
  // A line no table path makes: the key is never a tables' block's.
  AdjacencyKey key{tables_key.tables + "\x01memory " + std::to_string(++merged_count_) + "\n", tables_key.edge_type,
                   tables_key.direction};
  merged_keys_.push_front(MergedKey{map, map == nullptr, tables_key, key});
  if (merged_keys_.size() > kKeptMergedKeys) merged_keys_.pop_back();
  return key;
}

// Null means either no entry or an entry that holds a block instead. The value is untyped, so the
// caller must know what was kept under the key.
std::shared_ptr<const void> AdjacencyCache::get_derived(const AdjacencyKey& key) {
  std::lock_guard lock(entries_mutex_);
  auto found = entries_.find(key);
  if (found == entries_.end()) return nullptr;
  touch(found->first, found->second);
  return found->second.derived;
}

// The old entry goes first, so even a value too large to keep does not leave its predecessor
// behind.
void AdjacencyCache::keep_derived(const AdjacencyKey& key, std::shared_ptr<const void> value, uint64_t cost) {
  std::lock_guard entries_lock(entries_mutex_);
  std::lock_guard usage_lock(usage_mutex_);
  if (auto found = entries_.find(key); found != entries_.end()) {
    used_bytes_ = used_bytes_ > found->second.cost ? used_bytes_ - found->second.cost : 0;
    eviction_order_.erase(found->second.used);
    entries_.erase(found);
  }
  if (cost > budget_bytes_) return;
  evict_for(cost, nullptr);
  uint64_t used = uses_++;
  entries_.emplace(key, Held{nullptr, used, cost, nullptr, std::move(value)});
  eviction_order_.emplace(used, key);
  // Cannot overflow: the cost is within the budget, and evict_for has made room for it.
  used_bytes_ += cost;
}

bool AdjacencyCache::note_read_without_block(const AdjacencyKey& key, uint64_t needed) {
  constexpr size_t kKeysCounted = 1024;
  std::lock_guard lock(entries_mutex_);
  // Bounds the map by forgetting all counts at once, so a key may need more reads than `needed` in
  // total. With 3 needed, the third read counted since the last clearing is the first to return
  // true.
  if (reads_without_block_.size() >= kKeysCounted) reads_without_block_.clear();
  return ++reads_without_block_[key] >= needed;
}

uint64_t AdjacencyCache::used_bytes() const {
  std::lock_guard lock(usage_mutex_);
  return used_bytes_;
}

size_t AdjacencyCache::size() const {
  std::lock_guard lock(entries_mutex_);
  return entries_.size();
}

}  // namespace velkor::storage
