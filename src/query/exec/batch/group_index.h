// File: query/exec/batch/group_index.h
//
// GroupIndex: the groups of an aggregation by their key bytes
// (typed_key.h), held flat: the bytes of every key one after another in
// one arena, and an open-addressing table of (hash, group, place) slots
// probed linearly, so a new group costs no allocation of its own and a
// lookup compares the bytes only where the hashes agree. Group numbers are
// the caller's (other groups may be found another way between them).
//
// Thread safety: a plain value, used by one thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::query::batch {

class GroupIndex {
 public:
  static constexpr uint32_t kMissing = ~uint32_t{0};

  // Room for `groups` keys without growing the table.
  void reserve(size_t groups);
  // The group of `key`, kMissing when none.
  uint32_t find(std::string_view key) const;
  // Adds `key`, not held yet, as group `group`; false when the arena
  // would pass 4 GiB (the key is then not added).
  bool insert(std::string_view key, uint32_t group);
  size_t size() const { return size_; }
  // What the index holds, in bytes.
  uint64_t bytes() const { return arena_.capacity() + slots_.capacity() * sizeof(Slot); }

 private:
  // Sixteen bytes, four to a cache line.
  struct Slot {
    uint32_t hash = 0;  // the hash's high half (the low bits place the slot)
    uint32_t group = kMissing;  // kMissing: the slot is free
    uint32_t at = 0;  // the key's first byte in the arena
    uint32_t length = 0;
  };
  static uint64_t hash_of(std::string_view key);
  void grow(size_t capacity);
  // Slot `at` of a key of `hash`, the first probed.
  size_t first_slot(uint64_t hash) const { return static_cast<size_t>(hash) & (slots_.size() - 1); }

  std::vector<Slot> slots_;  // a power of two of them, or none
  std::string arena_;
  size_t size_ = 0;
};

}  // namespace velkor::query::batch
