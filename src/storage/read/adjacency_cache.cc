#include "storage/read/adjacency_cache.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <string_view>

#include "core/profile.h"

namespace velkor::storage {

bool adjacency_enabled() {
  const char* value = std::getenv("VELKOR_ADJACENCY");
  return value == nullptr || std::string_view(value) != "0";
}

size_t AdjacencyKeyHash::operator()(const AdjacencyKey& key) const {
  size_t h = std::hash<std::string>()(key.edge_type);
  h ^= std::hash<uint64_t>()(key.version) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return h * 2 + static_cast<size_t>(key.direction);
}

AdjacencyCache::AdjacencyCache(uint64_t budget_bytes) : budget_bytes_(std::max<uint64_t>(budget_bytes, 1)) {}

SharedCsr AdjacencyCache::get(const AdjacencyKey& key) const {
  std::lock_guard lock(entries_mutex_);
  if (entries_.empty()) return nullptr;
  auto found = entries_.find(key);
  return found == entries_.end() ? nullptr : found->second.block;
}

StorageResult<SharedCsr> AdjacencyCache::get_or_build(const AdjacencyKey& key,
                                                       const std::function<StorageResult<CsrAdjacency>()>& build) {
  if (SharedCsr hit = get(key)) return hit;
  VELKOR_ASSIGN_OR_RETURN(CsrAdjacency built, build());
  auto block = std::make_shared<const CsrAdjacency>(std::move(built));
  uint64_t cost = csr_size_bytes(*block);

  std::lock_guard entries_lock(entries_mutex_);
  if (auto found = entries_.find(key); found != entries_.end()) return found->second.block;
  std::lock_guard usage_lock(usage_mutex_);
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  while ((used_bytes_ > kMax - cost || used_bytes_ + cost > budget_bytes_) && !eviction_order_.empty()) {
    auto victim = entries_.find(eviction_order_.begin()->second);
    uint64_t victim_cost = csr_size_bytes(*victim->second.block);
    used_bytes_ = used_bytes_ > victim_cost ? used_bytes_ - victim_cost : 0;
    entries_.erase(victim);
    eviction_order_.erase(eviction_order_.begin());
  }
  uint64_t inserted = insertions_++;
  entries_.emplace(key, Held{block, inserted});
  eviction_order_.emplace(EvictionRank{key.version, key.edge_type, inserted}, key);
  used_bytes_ = used_bytes_ > kMax - cost ? kMax : used_bytes_ + cost;
  return SharedCsr(block);
}

bool AdjacencyCache::note_read_without_block(const AdjacencyKey& key, uint64_t needed) {
  constexpr size_t kKeysCounted = 1024;
  std::lock_guard lock(entries_mutex_);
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
