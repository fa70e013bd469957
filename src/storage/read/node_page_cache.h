// File: storage/read/node_page_cache.h
//
// NodePageCache: decoded pages of node tables (decompressed and verified,
// node_page_lookup.h) by a key naming the object and the page's offset,
// byte-budgeted, split into 8 shards. Every lookup of a table reads the
// same few pages (dictionary pages above all), so a hit must not serialise
// threads: a hit takes its shard's lock shared and only marks the entry as
// used; eviction is second-chance (CLOCK) at insertion, under the lock held
// exclusively. Callers decode outside the cache and insert afterwards: no
// lock is held while a page is fetched or decoded.
//
// Capacity: at least 1 byte, changed by resize() (the owner fits it to what
// the shared budget leaves); each shard gets an eighth (at least 1 byte). An
// entry weighs its key length plus its page's weight; one that alone
// outweighs its shard is not kept.
//
// Thread safety: every method may be called from any thread; shard locks
// are leaf locks.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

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
    for (Shard& shard : shards_) shard.capacity.store(std::max<uint64_t>(capacity / kShards, 1));
  }
  uint64_t usage_bytes() const {
    uint64_t total = 0;
    for (const Shard& shard : shards_) total += shard.used.load(std::memory_order_relaxed);
    return total;
  }

 private:
  struct Entry {
    std::shared_ptr<const DecodedNodePage> page;
    uint64_t weight = 0;
    std::list<std::string>::iterator position;  // in the shard's ring
    std::atomic<bool> referenced{false};
  };

  struct Shard {
    std::shared_mutex mutex;
    std::unordered_map<std::string, std::unique_ptr<Entry>> entries;  // guarded by mutex
    std::list<std::string> ring;                                      // guarded by mutex; oldest first
    std::atomic<uint64_t> capacity{1};
    std::atomic<uint64_t> used{0};  // written under mutex held exclusively

    std::shared_ptr<const DecodedNodePage> get(std::string_view key) {
      std::shared_lock lock(mutex);
      auto found = entries.find(std::string(key));
      if (found == entries.end()) return nullptr;
      Entry& entry = *found->second;
      if (!entry.referenced.load(std::memory_order_relaxed)) entry.referenced.store(true, std::memory_order_relaxed);
      return entry.page;
    }

    void insert(std::string key, std::shared_ptr<const DecodedNodePage> page, uint64_t weight) {
      std::unique_lock lock(mutex);
      if (entries.contains(key)) return;  // another thread decoded it first: keep that one
      uint64_t limit = capacity.load(std::memory_order_relaxed);
      if (weight > limit) return;
      ring.push_back(key);
      auto entry = std::make_unique<Entry>();
      entry->page = std::move(page);
      entry->weight = weight;
      entry->position = std::prev(ring.end());
      entries.emplace(std::move(key), std::move(entry));
      used.fetch_add(weight, std::memory_order_relaxed);
      // Second chance: an entry read since the hand last passed moves to the
      // back once; each pass of the ring clears every mark, so this ends.
      while (used.load(std::memory_order_relaxed) > limit && !ring.empty()) {
        auto victim = entries.find(ring.front());
        Entry& e = *victim->second;
        if (e.referenced.exchange(false, std::memory_order_relaxed)) {
          ring.splice(ring.end(), ring, ring.begin());
          continue;
        }
        used.fetch_sub(e.weight, std::memory_order_relaxed);
        ring.pop_front();
        entries.erase(victim);
      }
    }
  };

  Shard& shard_for(std::string_view key) { return shards_[std::hash<std::string_view>()(key) % kShards]; }

  std::atomic<uint64_t> capacity_{0};
  std::array<Shard, kShards> shards_;
};

}  // namespace velkor::storage
