// File: storage/read/node_page_cache.h
//
// NodePageCache: decoded pages of node tables (decompressed and verified,
// node_page_lookup.h) by the object's path and the page's offset,
// byte-budgeted, split into 8 shards. Every lookup of a table reads the
// same few pages (dictionary pages above all), so a hit must not serialise
// threads: a hit takes its shard's lock shared and only marks the entry as
// used; eviction is second-chance (CLOCK) at insertion, under the lock held
// exclusively. Callers decode outside the cache and insert afterwards: no
// lock is held while a page is fetched or decoded.
//
// Capacity: at least 1 byte, changed by resize() (the owner fits it to what
// the shared budget leaves); each shard gets an eighth (at least 1 byte). An
// entry weighs its path's length and 8 bytes plus its page's weight; one that alone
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

  // The page at `offset` of the object at `path`; null when not held.
  std::shared_ptr<const DecodedNodePage> get(std::string_view path, uint64_t offset) {
    const KeyView key{path, offset, hash_of(path, offset)};
    return shard_for(key).get(key);
  }
  void insert(std::string_view path, uint64_t offset, std::shared_ptr<const DecodedNodePage> page) {
    const KeyView key{path, offset, hash_of(path, offset)};
    uint64_t weight = path.size() + sizeof(offset) + decoded_node_page_weight(*page);
    shard_for(key).insert(key, std::move(page), weight);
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
  // A page's key: the object's path and the page's offset in it, found
  // without building a key (a lookup hashes the path once).
  struct Key {
    std::string path;
    uint64_t offset = 0;
  };
  struct KeyView {
    std::string_view path;
    uint64_t offset = 0;
    size_t hash = 0;
  };
  static size_t hash_of(std::string_view path, uint64_t offset) {
    return std::hash<std::string_view>()(path) ^ (offset * 0x9E3779B97F4A7C15ull);
  }
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(const Key& key) const { return hash_of(key.path, key.offset); }
    size_t operator()(const KeyView& key) const { return key.hash; }
  };
  struct KeyEqual {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      return a.offset == b.offset && std::string_view(a.path) == std::string_view(b.path);
    }
  };

  struct Entry {
    std::shared_ptr<const DecodedNodePage> page;
    uint64_t weight = 0;
    std::list<Key>::iterator position;  // in the shard's ring
    std::atomic<bool> referenced{false};
  };

  struct Shard {
    std::shared_mutex mutex;
    std::unordered_map<Key, std::unique_ptr<Entry>, KeyHash, KeyEqual> entries;  // guarded by mutex
    std::list<Key> ring;                                                       // guarded by mutex; oldest first
    std::atomic<uint64_t> capacity{1};
    std::atomic<uint64_t> used{0};  // written under mutex held exclusively

    std::shared_ptr<const DecodedNodePage> get(const KeyView& key) {
      std::shared_lock lock(mutex);
      auto found = entries.find(key);
      if (found == entries.end()) return nullptr;
      Entry& entry = *found->second;
      if (!entry.referenced.load(std::memory_order_relaxed)) entry.referenced.store(true, std::memory_order_relaxed);
      return entry.page;
    }

    void insert(const KeyView& view, std::shared_ptr<const DecodedNodePage> page, uint64_t weight) {
      std::unique_lock lock(mutex);
      if (entries.find(view) != entries.end()) return;  // another thread decoded it first: keep that one
      uint64_t limit = capacity.load(std::memory_order_relaxed);
      if (weight > limit) return;
      Key key{std::string(view.path), view.offset};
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

  Shard& shard_for(const KeyView& key) { return shards_[(key.hash >> 7) % kShards]; }

  std::atomic<uint64_t> capacity_{0};
  std::array<Shard, kShards> shards_;
};

}  // namespace velkor::storage
