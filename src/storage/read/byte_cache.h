// File: storage/read/byte_cache.h
//
// ByteCache: a byte-budgeted map from object path text to immutable object
// bytes, split into 8 shards, each with its own lock and least-recently-used
// eviction. An entry weighs its key length plus its value length.
//
// Capacity: at least 1 byte. Shard i gets floor(capacity / 8), plus one byte
// when i < capacity mod 8. An entry lives in the shard chosen by a hash of
// its key. Every insertion is admitted; the shard then evicts its least
// recently used entries until its weight fits again. An entry that alone
// outweighs its shard is evicted at once (the shard never holds more than
// its capacity), so a tiny cache still counts the insertion but keeps
// nothing.
//
// A hit returns a new reference to the cached buffer; nothing is copied.
//
// Thread safety: every method may be called from any thread; each shard is
// guarded by its own mutex, a leaf lock.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "storage/read/lru_shard.h"
#include "storage/sst/shared_bytes.h"

namespace velkor::storage {

class ByteCache {
 public:
  static constexpr size_t kShards = 8;

  explicit ByteCache(uint64_t capacity);
  ByteCache(const ByteCache&) = delete;
  ByteCache& operator=(const ByteCache&) = delete;

  // The cached bytes of `key`, marking them most recently used; null on a miss.
  SharedBytes get(std::string_view key);
  // Inserts or replaces, then evicts within the shard.
  void insert(std::string key, SharedBytes value);

  uint64_t capacity() const { return capacity_; }
  uint64_t shard_capacity(size_t shard) const { return shards_[shard].capacity(); }
  // The weights currently held, summed over the shards under each shard's lock.
  uint64_t usage_bytes() const;

 private:
  using Shard = LruShard<SharedBytes>;

  Shard& shard_for(std::string_view key);

  uint64_t capacity_;
  std::array<Shard, kShards> shards_;
};

}  // namespace velkor::storage
