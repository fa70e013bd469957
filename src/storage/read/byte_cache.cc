#include "storage/read/byte_cache.h"

#include <algorithm>
#include <functional>

namespace velkor::storage {

ByteCache::ByteCache(uint64_t capacity) : capacity_(std::max<uint64_t>(capacity, 1)) {
  for (size_t i = 0; i < kShards; ++i) {
    shards_[i].set_capacity(capacity_ / kShards + (i < capacity_ % kShards ? 1 : 0));
  }
}

ByteCache::Shard& ByteCache::shard_for(std::string_view key) {
  return shards_[std::hash<std::string_view>()(key) % kShards];
}

SharedBytes ByteCache::get(std::string_view key) { return shard_for(key).get(key); }

void ByteCache::insert(std::string key, SharedBytes value) {
  Shard& shard = shard_for(key);
  uint64_t weight = key.size() + (value ? value->size() : 0);
  shard.insert(std::move(key), std::move(value), weight);
}

uint64_t ByteCache::usage_bytes() const {
  uint64_t total = 0;
  for (const Shard& shard : shards_) total += shard.used();
  return total;
}

}  // namespace velkor::storage
