// File: storage/read/decoded_cache.h
//
// DecodedCache<T>: a byte-budgeted map from a key text to a shared,
// immutable decoded form of part of a table object (a node table's row
// group as Arrow arrays), with least-recently-used eviction behind one lock
// (entries are few and large, so the whole budget stays usable by one). An
// entry weighs its key length plus the weight its inserter states (the
// bytes the decoded form holds).
//
// Capacity: at least 1 byte. fits() tells whether a value of a given weight
// could stay at all, so a caller can skip decoding what a small cache would
// drop at once.
//
// Nothing is ever invalidated: a key names part of one immutable object.
//
// Thread safety: every method may be called from any thread; each shard's
// mutex is a leaf lock. Values are shared, never copied.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace velkor::storage {

template <class T>
class DecodedCache {
 public:
  static constexpr size_t kShards = 1;

  explicit DecodedCache(uint64_t capacity) : capacity_(std::max<uint64_t>(capacity, 1)) {
    shards_[0].capacity = capacity_;
  }
  DecodedCache(const DecodedCache&) = delete;
  DecodedCache& operator=(const DecodedCache&) = delete;

  // Whether an entry of this weight (key included) can be kept.
  bool fits(uint64_t weight) const { return weight <= capacity_; }

  std::shared_ptr<const T> get(std::string_view key) {
    Shard& shard = shard_for(key);
    std::lock_guard lock(shard.mutex);
    auto found = shard.index.find(key);
    if (found == shard.index.end()) return nullptr;
    shard.lru.splice(shard.lru.begin(), shard.lru, found->second);
    return found->second->value;
  }

  // Inserts or replaces, then evicts the shard's least recently used entries
  // until it fits its capacity again.
  void insert(std::string key, std::shared_ptr<const T> value, uint64_t value_weight) {
    Shard& shard = shard_for(key);
    uint64_t weight = key.size() + value_weight;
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

  uint64_t usage_bytes() const {
    uint64_t total = 0;
    for (const Shard& shard : shards_) {
      std::lock_guard lock(shard.mutex);
      total += shard.used;
    }
    return total;
  }

 private:
  struct Entry {
    std::string key;
    std::shared_ptr<const T> value;
    uint64_t weight = 0;
  };
  struct Shard {
    mutable std::mutex mutex;
    uint64_t capacity = 0;
    uint64_t used = 0;     // guarded by mutex
    std::list<Entry> lru;  // front = most recent; guarded by mutex
    std::unordered_map<std::string_view, typename std::list<Entry>::iterator> index;  // keys view lru
  };

  Shard& shard_for(std::string_view) { return shards_[0]; }

  uint64_t capacity_;
  std::array<Shard, kShards> shards_;
};

}  // namespace velkor::storage
