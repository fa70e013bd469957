// File: storage/read/lru_shard.h
//
// LruShard<V>: one lock's worth of a byte-budgeted cache: a map from key
// text to a shared value V (a shared pointer), with least-recently-used
// eviction. An entry weighs what its inserter states (key included). Every
// insertion is admitted; the shard then evicts its least recently used
// entries until it fits its capacity again, so an entry that alone
// outweighs the shard is evicted at once. ByteCache and DecodedCache are
// arrays of these.
//
// Thread safety: get, insert and used may be called from any thread; the
// mutex is a leaf lock. set_capacity is for the owner's constructor only;
// resize may be called at any time.
#pragma once

#include <cstdint>
#include <list>
#include <atomic>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace velkor::storage {

template <class V>
class LruShard {
 public:
  void set_capacity(uint64_t capacity) { capacity_ = capacity; }
  uint64_t capacity() const { return capacity_; }
  // A new capacity, taken under the lock; the next insertion evicts down to it.
  void resize(uint64_t capacity) {
    std::lock_guard lock(mutex_);
    capacity_ = capacity;
  }

  // The value of `key`, marking it most recently used; null on a miss.
  V get(std::string_view key) {
    std::lock_guard lock(mutex_);
    auto found = index_.find(key);
    if (found == index_.end()) return nullptr;
    lru_.splice(lru_.begin(), lru_, found->second);
    return found->second->value;
  }

  // Inserts or replaces, then evicts until the shard fits again.
  void insert(std::string key, V value, uint64_t weight) {
    std::lock_guard lock(mutex_);
    if (auto found = index_.find(key); found != index_.end()) {
      used_ -= found->second->weight;
      lru_.erase(found->second);
      index_.erase(found);
    }
    lru_.push_front(Entry{std::move(key), std::move(value), weight});
    index_.emplace(lru_.front().key, lru_.begin());
    used_ += weight;
    while (used_ > capacity_ && !lru_.empty()) {
      Entry& victim = lru_.back();
      used_ -= victim.weight;
      index_.erase(victim.key);
      lru_.pop_back();
    }
  }

  // The weight held now.
  // Read without the lock (a reader fitting budgets on every insertion
  // must not queue behind the shards): the weight of the last update.
  uint64_t used() const { return used_.load(std::memory_order_relaxed); }

 private:
  struct Entry {
    std::string key;
    V value;
    uint64_t weight = 0;
  };

  mutable std::mutex mutex_;
  uint64_t capacity_ = 0;
  std::atomic<uint64_t> used_{0};  // written under mutex_
  std::list<Entry> lru_;  // front = most recent; guarded by mutex_
  std::unordered_map<std::string_view, typename std::list<Entry>::iterator> index_;  // keys view lru_
};

}  // namespace velkor::storage
