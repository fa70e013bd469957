#include "storage/read/byte_cache.h"

#include <algorithm>
#include <functional>

namespace velkor::storage {

ByteCache::ByteCache(uint64_t capacity) : capacity_(std::max<uint64_t>(capacity, 1)) {
  for (size_t i = 0; i < kShards; ++i) {
    shards_[i].capacity = capacity_ / kShards + (i < capacity_ % kShards ? 1 : 0);
  }
}

ByteCache::Shard& ByteCache::shard_for(std::string_view key) {
  return shards_[std::hash<std::string_view>()(key) % kShards];
}

SharedBytes ByteCache::get(std::string_view key) {
  Shard& shard = shard_for(key);
  std::lock_guard lock(shard.mutex);
  auto found = shard.index.find(key);
  if (found == shard.index.end()) return nullptr;
  shard.lru.splice(shard.lru.begin(), shard.lru, found->second);
  return found->second->value;
}

void ByteCache::insert(std::string key, SharedBytes value) {
  Shard& shard = shard_for(key);
  uint64_t weight = key.size() + (value ? value->size() : 0);
  std::lock_guard lock(shard.mutex);
  if (auto found = shard.index.find(key); found != shard.index.end()) {
    shard.used -= found->second->weight;
    shard.lru.erase(found->second);
    shard.index.erase(found);
  }
  shard.lru.push_front(Entry{std::move(key), std::move(value), weight});
  shard.index.emplace(shard.lru.front().key, shard.lru.begin());
  shard.used += weight;
  while (shard.used > shard.capacity && !shard.lru.empty()) {
    Entry& victim = shard.lru.back();
    shard.used -= victim.weight;
    shard.index.erase(victim.key);
    shard.lru.pop_back();
  }
}

uint64_t ByteCache::usage_bytes() const {
  uint64_t total = 0;
  for (const Shard& shard : shards_) {
    std::lock_guard lock(shard.mutex);
    total += shard.used;
  }
  return total;
}

}  // namespace velkor::storage
