// File: storage/read/decoded_cache.h
//
// DecodedCache<T>: a byte-budgeted map from a key text to a shared,
// immutable decoded form of part of a table object (a node table's row
// group as Arrow arrays), with least-recently-used eviction behind one lock
// (entries are few and large, so the whole budget stays usable by one). An
// entry weighs its key length plus the weight its inserter states (the
// bytes the decoded form holds).
//
// Capacity: at least 1 byte, changed by resize() at any time (the owner
// fits it to what a shared budget leaves). fits() tells whether a value of
// a given weight could stay at all, so a caller can skip decoding what a
// small cache would drop at once.
//
// Nothing is ever invalidated: a key names part of one immutable object.
//
// Thread safety: every method may be called from any thread; each shard's
// mutex is a leaf lock. Values are shared, never copied.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "storage/read/lru_shard.h"

namespace velkor::storage {

template <class T>
class DecodedCache {
 public:
  static constexpr size_t kShards = 1;

  explicit DecodedCache(uint64_t capacity) : capacity_(std::max<uint64_t>(capacity, 1)) {
    shards_[0].set_capacity(capacity_.load());
  }
  DecodedCache(const DecodedCache&) = delete;
  DecodedCache& operator=(const DecodedCache&) = delete;

  // Whether an entry of this weight (key included) can be kept.
  bool fits(uint64_t weight) const { return weight <= capacity_.load(std::memory_order_relaxed); }

  // A new budget (at least 1 byte); the next insertion evicts down to it.
  void resize(uint64_t capacity) {
    capacity = std::max<uint64_t>(capacity, 1);
    capacity_.store(capacity, std::memory_order_relaxed);
    shards_[0].resize(capacity);
  }

  std::shared_ptr<const T> get(std::string_view key) { return shard_for(key).get(key); }

  // Inserts or replaces, then evicts the shard's least recently used entries
  // until it fits its capacity again.
  void insert(std::string key, std::shared_ptr<const T> value, uint64_t value_weight) {
    Shard& shard = shard_for(key);
    uint64_t weight = key.size() + value_weight;
    shard.insert(std::move(key), std::move(value), weight);
  }

  uint64_t usage_bytes() const {
    uint64_t total = 0;
    for (const Shard& shard : shards_) total += shard.used();
    return total;
  }

 private:
  using Shard = LruShard<std::shared_ptr<const T>>;

  Shard& shard_for(std::string_view) { return shards_[0]; }

  std::atomic<uint64_t> capacity_;
  std::array<Shard, kShards> shards_;
};

}  // namespace velkor::storage
