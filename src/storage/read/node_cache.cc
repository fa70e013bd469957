/*
 * Holds resolved nodes and absences in a hash map for lookup, and threads each entry into a linked
 * list for its version and label, from which eviction takes its victim. An insertion works under
 * both locks: it gives back the charge of a replaced entry, evicts from the first group's oldest
 * end, then stores and charges the new value. The lists point at slots and keys inside the hash
 * map, so an entry is unlinked before it is erased.
 */
#include "storage/read/node_cache.h"

#include <algorithm>
#include <functional>
#include <limits>

namespace velkor::storage {
namespace {

uint64_t floor_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

// Clamps at the maximum, so the budget test in insert cannot wrap to a small sum and skip
// eviction.
uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

}  // namespace

size_t NodeCacheKeyHash::operator()(const NodeCacheKey& key) const {
  size_t h = std::hash<core::NodeId>()(key.id);
  h ^= std::hash<std::string>()(key.label) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  h ^= std::hash<uint64_t>()(key.version) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return h;
}

std::string lsn_omitted_cache_label(std::string_view label) {
  // The explicit length keeps the leading NUL, at which a plain C string would end; "Person" gives
  // an 8-byte key.
  std::string key("\0#", 2);
  key.append(label);
  return key;
}

uint64_t cached_entry_cost(const CachedNode& value) {
  if (!value) return 32;
  // Property values are not measured. A node labelled Person with one property "name" costs 128 +
  // 68 + 6 = 202.
  uint64_t cost = 128;
  for (const auto& [name, unused] : value->properties) cost += name.size() + 64;
  for (const std::string& label : value->labels) cost += label.size();
  return cost;
}

NodeCache::NodeCache(uint64_t budget_bytes) : budget_bytes_(std::max<uint64_t>(budget_bytes, 1)) {}

// A hit does not move the entry, so reading it does not delay its eviction.
std::optional<CachedNode> NodeCache::get(const NodeCacheKey& key) const {
  std::lock_guard lock(entries_mutex_);
  if (entries_.empty()) return std::nullopt;
  auto found = entries_.find(key);
  if (found == entries_.end()) return std::nullopt;
  return found->second.value;
}

void NodeCache::link_newest(const NodeCacheKey& key, Slot& slot) {
  auto group = groups_.find(GroupView{key.version, key.label});
  if (group == groups_.end()) group = groups_.emplace(GroupKey{key.version, key.label}, Group{}).first;
  // Both addresses are kept, so key and slot must already be the map's own.
  slot.key = &key;
  slot.group = group;
  slot.older = group->second.newest;
  slot.newer = nullptr;
  if (slot.older) {
    slot.older->newer = &slot;
  } else {
    group->second.oldest = &slot;
  }
  group->second.newest = &slot;
}

void NodeCache::unlink(Slot& slot) {
  Group& group = slot.group->second;
  (slot.older ? slot.older->newer : group.oldest) = slot.newer;
  (slot.newer ? slot.newer->older : group.newest) = slot.older;
  // Dropping empty groups lets insert dereference the first group's oldest entry without a check.
  if (!group.oldest) groups_.erase(slot.group);
}

void NodeCache::insert(NodeCacheKey key, CachedNode value) {
  uint64_t cost = entry_cost(key, value);
  std::lock_guard entries_lock(entries_mutex_);
  std::lock_guard usage_lock(usage_mutex_);
  auto existing = entries_.find(key);
  if (existing != entries_.end()) used_bytes_ = floor_sub(used_bytes_, existing->second.cost);
  while (saturating_add(used_bytes_, cost) > budget_bytes_ && !entries_.empty()) {
    Slot& victim = *groups_.begin()->second.oldest;
    // Stops even while over budget, so usage can stay above it until a later insertion.
    if (*victim.key == key) break;
    used_bytes_ = floor_sub(used_bytes_, victim.cost);
    auto victim_entry = entries_.find(*victim.key);
    unlink(victim);
    entries_.erase(victim_entry);  // `existing` is another entry, so it stays valid
  }
  if (existing != entries_.end()) {
    existing->second.value = std::move(value);
    existing->second.cost = cost;
  } else {
    Slot slot;
    slot.value = std::move(value);
    slot.cost = cost;
    auto [added, unused] = entries_.emplace(std::move(key), std::move(slot));
    link_newest(added->first, added->second);
  }
  used_bytes_ = saturating_add(used_bytes_, cost);
}

uint64_t NodeCache::used_bytes() const {
  std::lock_guard lock(usage_mutex_);
  return used_bytes_;
}

size_t NodeCache::size() const {
  std::lock_guard lock(entries_mutex_);
  return entries_.size();
}

}  // namespace velkor::storage
