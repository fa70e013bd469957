// File: query/exec/batch/fold_memo.h
//
// FoldMemo: the folding Expand's outcome per source node, kept for later
// rows of the same source: which kept states it has, its count once its
// relationships are folded, and until then the input row that lists them
// (rows of the same source in the same chunk follow that row).
//
// Sources numbered by one scan (a label scan, a target's scan) are kept in
// a dense array by their place there, so a row meets its source's outcome
// in one read that can be fetched ahead, not through a hash probe and the
// outcome's own miss; others, or all when the scan is much larger than the
// rows expected, by id.
//
// Internal to the executor. Thread safety: one run, one thread.
#pragma once

#include <cstdint>
#include <vector>

#include "core/id_index.h"
#include "core/node_id.h"
#include "storage/read/label_projected_scan.h"

namespace velkor::query::batch {

struct FoldedSource {
  static constexpr uint32_t kNone = UINT32_MAX;
  uint32_t kept = kNone;  // its index among the kept states; kNone: not met
  uint32_t lead = kNone;  // while listed in the chunk in hand: that row
  uint64_t count = 0;     // once folded (lead kNone)
};

class FoldMemo {
 public:
  // Rows expected over the run: a scan larger than 64 times as many nodes
  // is not given a dense array.
  explicit FoldMemo(double expected_rows) : expected_rows_(expected_rows) {}

  // The outcome of the source `id` at `place` of `scan` (null scan: known
  // by id alone); a fresh entry (kept kNone) when it was not met, which
  // the caller fills. The reference lives until the next call.
  FoldedSource& at(const core::NodeId& id, const storage::ProjectedNodes* scan, uint32_t place) {
    if (scan != nullptr && scan == scan_) return by_place_[place];
    return at_slow(id, scan, place);
  }
  // Starts loading the entry a later at() of a dense source reads.
  void prefetch(const storage::ProjectedNodes* scan, uint32_t place) const {
    if (scan != nullptr && scan == scan_) __builtin_prefetch(&by_place_[place]);
  }
  // What the memo holds, for the statement's memory account.
  uint64_t held_bytes() const {
    return by_place_.capacity() * sizeof(FoldedSource) + by_id_entries_.capacity() * (sizeof(FoldedSource) + 48);
  }

 private:
  FoldedSource& at_slow(const core::NodeId& id, const storage::ProjectedNodes* scan, uint32_t place);

  double expected_rows_;
  bool scan_decided_ = false;
  const storage::ProjectedNodes* scan_ = nullptr;  // the scan of by_place_
  std::vector<FoldedSource> by_place_;
  core::IdIndex by_id_;
  std::vector<FoldedSource> by_id_entries_;
};

}  // namespace velkor::query::batch
