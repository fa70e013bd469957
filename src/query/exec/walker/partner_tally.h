// File: query/exec/walker/partner_tally.h
//
// PartnerTally: how often each node id is met, in one flat open-addressed
// table probed linearly. A whole-scan count meets millions of partners in
// random order, and the table is far larger than the caches, so the ids
// of one add() are probed with the slot of an id a few places ahead
// already prefetched.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <span>
#include <utility>
#include <vector>

#include "core/node_id.h"

namespace velkor::query::walker {

class PartnerTally {
 public:
  explicit PartnerTally(size_t expected = 0) { resize(std::max<size_t>(64, expected * 2)); }

  void add(std::span<const core::NodeId> ids) {
    constexpr size_t kAhead = 8;
    for (size_t i = 0; i < ids.size(); ++i) {
      if (i + kAhead < ids.size()) __builtin_prefetch(&slots_[home(ids[i + kAhead])]);
      if ((size_ + 1) * 2 > slots_.size()) resize(slots_.size() * 2);
      Slot& slot = find(ids[i]);
      if (slot.times == 0) {
        slot.id = ids[i];
        ++size_;
      }
      ++slot.times;
    }
  }

  // The distinct ids met, each with how often, in no particular order.
  std::vector<std::pair<core::NodeId, uint64_t>> entries() const {
    std::vector<std::pair<core::NodeId, uint64_t>> out;
    out.reserve(size_);
    for (const Slot& slot : slots_) {
      if (slot.times != 0) out.emplace_back(slot.id, slot.times);
    }
    return out;
  }

  size_t size() const { return size_; }

 private:
  struct Slot {
    core::NodeId id;
    uint64_t times = 0;  // 0: empty
  };

  size_t home(const core::NodeId& id) const {
    uint64_t h = std::hash<core::NodeId>()(id);
    return static_cast<size_t>(h * 0x9e3779b97f4a7c15ULL >> 17) & (slots_.size() - 1);
  }
  Slot& find(const core::NodeId& id) {
    for (size_t i = home(id);; i = (i + 1) & (slots_.size() - 1)) {
      Slot& slot = slots_[i];
      if (slot.times == 0 || slot.id == id) return slot;
    }
  }
  void resize(size_t at_least) {
    size_t n = 64;
    while (n < at_least) n *= 2;
    std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(n));
    for (const Slot& slot : old) {
      if (slot.times != 0) find(slot.id) = slot;
    }
  }

  std::vector<Slot> slots_;  // size a power of two, at most half full
  size_t size_ = 0;
};

}  // namespace velkor::query::walker
