// File: core/id_index.h
//
// IdIndex: a map from node id to a 32-bit position, as one flat
// open-addressed array probed linearly. Joins and expansions look ids up
// millions of times in random order; a probe here touches one cache line
// in the common case, where a node-based hash map touches a bucket and a
// list node and a sorted array a dozen lines.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "core/node_id.h"

namespace velkor::core {

class IdIndex {
 public:
  static constexpr uint32_t kMissing = UINT32_MAX;

  size_t size() const { return size_; }

  // The position of `id`, or kMissing.
  uint32_t find(const NodeId& id) const {
    if (slots_.empty()) return kMissing;
    for (size_t i = home(id);; i = (i + 1) & mask()) {
      const Slot& slot = slots_[i];
      if (slot.position == kMissing || slot.id == id) return slot.position;
    }
  }

  // Starts loading the slot where a find of `id` begins, for callers that
  // know their next ids a few finds ahead.
  void prefetch(const NodeId& id) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[home(id)]);
  }

  // Adds `id` at `position` (REQUIRES: find(id) is kMissing, position is
  // not kMissing).
  void insert(const NodeId& id, uint32_t position) {
    if ((size_ + 1) * 2 > slots_.size()) grow();
    place(Slot{id, position});
    ++size_;
  }

  void reserve(size_t count) {
    while (count * 2 > slots_.size()) grow();
  }

 private:
  struct Slot {
    NodeId id;
    uint32_t position = kMissing;
  };

  size_t mask() const { return slots_.size() - 1; }
  size_t home(const NodeId& id) const {
    uint64_t h = std::hash<NodeId>()(id);
    return static_cast<size_t>(h * 0x9e3779b97f4a7c15ULL >> 20) & mask();
  }
  void place(const Slot& entry) {
    size_t i = home(entry.id);
    while (slots_[i].position != kMissing) i = (i + 1) & mask();
    slots_[i] = entry;
  }
  void grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.empty() ? 64 : old.size() * 2, Slot{});
    for (const Slot& slot : old) {
      if (slot.position != kMissing) place(slot);
    }
  }

  std::vector<Slot> slots_;  // size a power of two, at most half full
  size_t size_ = 0;
};

}  // namespace velkor::core
