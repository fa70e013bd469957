/*
 * Lookups and insertions hash the key to one shard and work under its lock, where they also stamp
 * the entry with a tick and republish the shard's oldest tick. Eviction then compares those
 * published ticks without locking and locks just the shard it picks. Insertion evicts after
 * releasing its own lock, because the victim may be that same shard.
 */
#include "storage/read/byte_cache.h"

#include <algorithm>
#include <functional>

namespace velkor::storage {

ByteCache::ByteCache(uint64_t capacity) : capacity_(std::max<uint64_t>(capacity, 1)) {}

ByteCache::Shard& ByteCache::shard_for(std::string_view key) {
  return shards_[std::hash<std::string_view>()(key) % kShards];
}

void ByteCache::resize(uint64_t capacity) { capacity_.store(std::max<uint64_t>(capacity, 1), std::memory_order_relaxed); }

SharedBytes ByteCache::get(std::string_view key) {
  Shard& shard = shard_for(key);
  std::lock_guard lock(shard.mutex);
  auto found = shard.index.find(key);
  if (found == shard.index.end()) return nullptr;
  // Ticks are taken under the shard lock, so list order matches tick order and the back entry
  // holds the smallest.
  found->second->tick = clock_.fetch_add(1, std::memory_order_relaxed);
  shard.lru.splice(shard.lru.begin(), shard.lru, found->second);
  shard.note_oldest();
  return found->second->value;
}

void ByteCache::erase(Shard& shard, std::list<Entry>::iterator entry) {
  used_.fetch_sub(entry->weight, std::memory_order_relaxed);
  // The index key views the string inside the list entry, so the index lets go first.
  shard.index.erase(entry->key);
  shard.lru.erase(entry);
}

void ByteCache::insert(std::string key, SharedBytes value) {
  const uint64_t weight = key.size() + (value ? value->size() : 0);
  const uint64_t limit = capacity();
  Shard& shard = shard_for(key);
  {
    std::lock_guard lock(shard.mutex);
    if (auto found = shard.index.find(key); found != shard.index.end()) erase(shard, found->second);
    if (weight <= limit) {
      shard.lru.push_front(Entry{std::move(key), std::move(value), weight, clock_.fetch_add(1, std::memory_order_relaxed)});
      shard.index.emplace(shard.lru.front().key, shard.lru.begin());
      used_.fetch_add(weight, std::memory_order_relaxed);
    }
    shard.note_oldest();
  }
  evict_down_to(limit);
}

void ByteCache::fit_within(uint64_t bytes) { evict_down_to(bytes); }

void ByteCache::evict_down_to(uint64_t limit) {
  // With limit 10, weights 6 then 5 make 11; dropping the older leaves 5.
  while (used_.load(std::memory_order_relaxed) > limit) {
    Shard* victim = nullptr;
    uint64_t oldest = kEmpty;
    for (Shard& shard : shards_) {
      uint64_t tick = shard.oldest.load(std::memory_order_relaxed);
      if (tick < oldest) {
        oldest = tick;
        victim = &shard;
      }
    }
    if (victim == nullptr) return;  // every shard empty (weights of concurrent insertions not yet listed)
    std::lock_guard lock(victim->mutex);
    // Checked again under the lock, since another thread may have emptied this shard or freed
    // enough meanwhile.
    if (!victim->lru.empty() && used_.load(std::memory_order_relaxed) > limit) {
      erase(*victim, std::prev(victim->lru.end()));
    }
    victim->note_oldest();
  }
}

// Shards are locked in turn, so concurrent changes can make the sum match no single moment.
size_t ByteCache::size() const {
  size_t total = 0;
  for (const Shard& shard : shards_) {
    std::lock_guard lock(shard.mutex);
    total += shard.lru.size();
  }
  return total;
}

}  // namespace velkor::storage
