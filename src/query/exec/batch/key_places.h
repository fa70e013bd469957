// File: query/exec/batch/key_places.h
//
// KeyPlaces: for a scan whose ids ascend (a label scan, a target's scan),
// each place's index among the ascending keys of an adjacency block or of
// relationship columns, made by one merge of the two lists. An Expand over
// many sources of one scan then finds a source's relationships by its
// place, one read of a dense array, instead of a binary search of the keys
// per source.
//
// Internal to the executor. Thread safety: immutable once made.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/node_id.h"

namespace velkor::query::batch {

class KeyPlaces {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;

  // The places of `scan_ids` among `keys` (ascending, fewer than kNone).
  // Not usable() when the scan's ids do not ascend: a seek's rows may
  // repeat a node or come in any order.
  static KeyPlaces of(std::span<const core::NodeId> scan_ids, std::span<const core::NodeId> keys);

  bool usable() const { return !keys_.empty(); }
  // The key index of the node at `place` of the scan, kNone when it is no
  // key. REQUIRES: usable(), place within the scan.
  uint32_t key_at(uint32_t place) const { return keys_[place]; }
  uint64_t held_bytes() const { return keys_.capacity() * sizeof(uint32_t); }

 private:
  std::vector<uint32_t> keys_;  // by place
};

}  // namespace velkor::query::batch
