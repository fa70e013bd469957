// File: storage/read/node_page_cache.h
//
// NodePageCache: decoded pages of node tables (decompressed and verified,
// node_page_lookup.h) by a key naming the object and the page's offset,
// byte-budgeted, split into 8 shards with their own lock and
// least-recently-used eviction, so that lookups on many threads rarely
// meet. Callers decode outside the cache and insert afterwards: no lock is
// held while a page is fetched or decoded.
//
// Capacity: at least 1 byte, changed by resize() (the owner fits it to what
// the shared budget leaves); each shard gets an eighth.
//
// Thread safety: every method may be called from any thread; shard mutexes
// are leaf locks.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "storage/read/lru_shard.h"
#include "storage/sst/node_page_lookup.h"

namespace velkor::storage {

class NodePageCache {
 public:
  static constexpr size_t kShards = 8;
  explicit NodePageCache(uint64_t capacity) { resize(capacity); }
  NodePageCache(const NodePageCache&) = delete;
  NodePageCache& operator=(const NodePageCache&) = delete;

  static std::string key(std::string_view path, uint64_t offset) {
    return std::string(path) + '@' + std::to_string(offset);
  }
  std::shared_ptr<const DecodedNodePage> get(std::string_view key) { return shard_for(key).get(key); }
  void insert(std::string key, std::shared_ptr<const DecodedNodePage> page) {
    uint64_t weight = key.size() + decoded_node_page_weight(*page);
    Shard& shard = shard_for(key);
    shard.insert(std::move(key), std::move(page), weight);
  }
  void resize(uint64_t capacity) {
    capacity = std::max<uint64_t>(capacity, 1);
    if (capacity == capacity_.exchange(capacity, std::memory_order_relaxed)) return;
    for (size_t i = 0; i < kShards; ++i) shards_[i].resize(std::max<uint64_t>(capacity / kShards, 1));
  }
  uint64_t usage_bytes() const {
    uint64_t total = 0;
    for (const Shard& shard : shards_) total += shard.used();
    return total;
  }

 private:
  using Shard = LruShard<std::shared_ptr<const DecodedNodePage>>;
  Shard& shard_for(std::string_view key) { return shards_[std::hash<std::string_view>()(key) % kShards]; }
  std::atomic<uint64_t> capacity_{0};
  std::array<Shard, kShards> shards_;
};

}  // namespace velkor::storage
