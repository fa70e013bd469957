/*
 * Maps string keys to group numbers in an open-addressed table with linear probing. Key bytes are
 * appended to one arena; a slot holds their offset and length, the hash's upper 32 bits and the
 * group. Capacity is a power of two and at most half used, so a mask wraps each probe and an empty
 * slot ends it.
 */
#include "query/exec/batch/group_index.h"

#include <bit>
#include <cstdint>
#include <functional>

namespace velkor::query::batch {

uint64_t GroupIndex::hash_of(std::string_view key) {
  // The library's hash, mixed so that the low bits the table keeps vary.
  uint64_t h = std::hash<std::string_view>{}(key);
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  return h;
}

void GroupIndex::reserve(size_t groups) {
  // At most half full.
  const size_t wanted = std::bit_ceil(std::max<size_t>(16, groups * 2));
  if (wanted > slots_.size()) grow(wanted);
}

uint32_t GroupIndex::find(std::string_view key) const {
  if (slots_.empty()) return kMissing;
  const uint64_t hash = hash_of(key);
  const uint32_t high = static_cast<uint32_t>(hash >> 32);
  const size_t mask = slots_.size() - 1;
  for (size_t at = first_slot(hash);; at = (at + 1) & mask) {
    const Slot& slot = slots_[at];
    if (slot.group == kMissing) return kMissing;
    // The stored hash half and length reject most other keys without reading the arena.
    if (slot.hash == high && slot.length == key.size() &&
        std::string_view(arena_.data() + slot.at, slot.length) == key) {
      return slot.group;
    }
  }
}

// Does not look for the key, so it must be absent; `group` must not be kMissing, which marks empty
// slots. Returns false, changing nothing, when arena offsets would pass 32 bits.
bool GroupIndex::insert(std::string_view key, uint32_t group) {
  if (arena_.size() + key.size() > UINT32_MAX) return false;
  // With 16 slots, the ninth key (18 > 16) doubles them to 32.
  if ((size_ + 1) * 2 > slots_.size()) grow(std::max<size_t>(16, slots_.size() * 2));
  const uint64_t hash = hash_of(key);
  const size_t mask = slots_.size() - 1;
  size_t at = first_slot(hash);
  while (slots_[at].group != kMissing) at = (at + 1) & mask;
  slots_[at] = Slot{static_cast<uint32_t>(hash >> 32), group, static_cast<uint32_t>(arena_.size()),
                    static_cast<uint32_t>(key.size())};
  arena_.append(key);
  ++size_;
  return true;
}

void GroupIndex::grow(size_t capacity) {
  // The low bits of a key's hash are not kept: its key is hashed again.
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(capacity, Slot{});
  const size_t mask = capacity - 1;
  for (const Slot& slot : old) {
    if (slot.group == kMissing) continue;
    size_t at = first_slot(hash_of(std::string_view(arena_.data() + slot.at, slot.length)));
    while (slots_[at].group != kMissing) at = (at + 1) & mask;
    slots_[at] = slot;
  }
}

}  // namespace velkor::query::batch
