// File: storage/read/byte_cache.h
//
// ByteCache: a byte-budgeted map from object path text to immutable object
// bytes. Entries are spread over 8 shards by a hash of their key, each with
// its own lock and least-recently-used list, but the shards share one
// budget: an object as large as the whole capacity can be kept. An entry
// weighs its key length plus its value length.
//
// Eviction: every entry carries the tick of its last use (one counter for
// the whole cache). After an insertion, while the held weight exceeds the
// capacity, the shard whose least recently used entry is oldest gives that
// entry up, so the cache as a whole evicts close to least-recently-used
// order. An entry that alone outweighs the capacity is not kept (the
// insertion is still made by the caller's count, and nothing else is
// evicted for it).
//
// A hit returns a new reference to the cached buffer; nothing is copied.
//
// Capacity: at least 1 byte; resize() changes it, and the next insertion or
// fit_within() evicts down to it.
//
// Thread safety: every method may be called from any thread; each shard is
// guarded by its own mutex, a leaf lock, and no thread holds two shard
// locks at once. The held weight is one atomic count; it may pass the
// capacity for the moment between an insertion and its evictions.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <limits>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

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
  // Inserts or replaces, then evicts the oldest entries of any shard until
  // the held weight fits the capacity. An entry heavier than the capacity
  // is not kept (a former entry of its key is dropped).
  void insert(std::string key, SharedBytes value);
  // Evicts the oldest entries until at most `bytes` are held.
  void fit_within(uint64_t bytes);

  uint64_t capacity() const { return capacity_.load(std::memory_order_relaxed); }
  // A new capacity (at least 1 byte), taken by the next insertion.
  void resize(uint64_t capacity);
  // The weight held now.
  uint64_t usage_bytes() const { return used_.load(std::memory_order_relaxed); }
  size_t size() const;

 private:
  static constexpr uint64_t kEmpty = std::numeric_limits<uint64_t>::max();

  struct Entry {
    std::string key;
    SharedBytes value;
    uint64_t weight = 0;
    uint64_t tick = 0;  // last use
  };
  struct Shard {
    mutable std::mutex mutex;
    std::list<Entry> lru;  // front = most recent; guarded by mutex
    std::unordered_map<std::string_view, std::list<Entry>::iterator> index;  // keys view lru; guarded by mutex
    // The tick of the least recently used entry, kEmpty when none; written
    // under mutex, read without it to choose where to evict.
    std::atomic<uint64_t> oldest{kEmpty};

    void note_oldest() { oldest.store(lru.empty() ? kEmpty : lru.back().tick, std::memory_order_relaxed); }
  };

  Shard& shard_for(std::string_view key);
  // Drops `entry` of `shard`. REQUIRES: shard.mutex held.
  void erase(Shard& shard, std::list<Entry>::iterator entry);
  // Evicts the globally oldest entries until at most `limit` bytes are held
  // or nothing is left. Takes one shard lock at a time.
  void evict_down_to(uint64_t limit);

  std::atomic<uint64_t> capacity_;
  std::atomic<uint64_t> used_{0};
  std::atomic<uint64_t> clock_{0};
  std::array<Shard, kShards> shards_;
};

}  // namespace velkor::storage
