// File: query/exec/walker/degree_merges.h
//
// Merges of an edge table's per-node degrees (read in place,
// storage/read/adjacency_degrees.h) with ascending lists of nodes, for the
// counts that answer from degrees alone (step_degrees.h,
// path_count_degrees.h). Whole-graph counts merge a million ids: a long
// list is split in a few ranges, each found by a search and merged at once
// on the scan threads.
//
// Thread safety: `part` of in_parts runs on several threads at once, each
// time for a different range.
#pragma once

#include <cstddef>
#include <span>

#include "core/node_id.h"
#include "storage/read/adjacency_degrees.h"
#include "storage/read/snapshot.h"
#include "storage/read/spread_reads.h"

namespace velkor::query::walker {

// Ranges a long list is split into, and the length below which it is not.
inline constexpr size_t kDegreeParts = 4;
inline constexpr size_t kDegreeSplitFrom = size_t{1} << 16;

inline unsigned __int128 key_of(const core::NodeId& id) {
  return (static_cast<unsigned __int128>(id.high()) << 64) | id.low();
}

// Calls part(k, first, end) for the k-th of the ranges `count` items are
// split into (one when few), at once on the scan threads.
template <class Part>
void in_parts(const storage::Snapshot& snapshot, size_t count, const Part& part) {
  if (count < kDegreeSplitFrom) {
    part(size_t{0}, size_t{0}, count);
    return;
  }
  storage::spread_reads(snapshot, kDegreeParts,
                        [&](size_t k) { part(k, count * k / kDegreeParts, count * (k + 1) / kDegreeParts); });
}

// The first i in [from, end) whose key is not below `key` (end when none):
// a few steps, then a galloping search.
size_t first_not_below(const storage::PackedNodeDegrees& degrees, size_t from, size_t end, unsigned __int128 key);

// Whether every node of `degrees` is among `passing` (ascending).
bool all_among(const storage::Snapshot& snapshot, const storage::PackedNodeDegrees& degrees,
               std::span<const core::NodeId> passing);

}  // namespace velkor::query::walker
