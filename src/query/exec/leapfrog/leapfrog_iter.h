// File: query/exec/leapfrog/leapfrog_iter.h
//
// LeapfrogIter: a forward-only cursor over an ascending, duplicate-free list
// of node ids that the caller owns and keeps alive while the cursor lives.
// leapfrog_seek moves it to the first id not less than a key by galloping
// from the current position (probes at pos+1, pos+2, pos+4, ...) and then
// bisecting the last bracket, so a seek costs the logarithm of the distance
// it moves, not the distance: short lists cross long ones in a few probes.
//
// Ids order as their 16 bytes do (the order of core::NodeId and of the
// snapshot's sorted partner lists). Nothing here allocates or checks order.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include "core/node_id.h"

namespace velkor::query::leapfrog {

class LeapfrogIter {
 public:
  explicit LeapfrogIter(std::span<const core::NodeId> ids) : ids_(ids) {}

  bool at_end() const { return pos_ >= ids_.size(); }
  // The id at the cursor. REQUIRES: !at_end().
  const core::NodeId& current() const { return ids_[pos_]; }
  // The id at the cursor, or nothing at the end.
  std::optional<core::NodeId> key() const {
    if (at_end()) return std::nullopt;
    return ids_[pos_];
  }
  // One element on; nothing at the end.
  void next() {
    if (!at_end()) ++pos_;
  }
  size_t pos() const { return pos_; }
  std::span<const core::NodeId> ids() const { return ids_; }

 private:
  friend void leapfrog_seek(LeapfrogIter& iter, const core::NodeId& key);

  std::span<const core::NodeId> ids_;
  size_t pos_ = 0;
};

// Moves `iter` to the first id at or after its position that is not less
// than `key`, or to the end. A cursor at its end, or already on an id not
// less than `key`, stays where it is.
void leapfrog_seek(LeapfrogIter& iter, const core::NodeId& key);

}  // namespace velkor::query::leapfrog
