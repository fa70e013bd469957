// FoldMemo: a folding Expand's outcomes by source (fold_memo.h).
#include "query/exec/batch/fold_memo.h"

namespace velkor::query::batch {

FoldedSource& FoldMemo::at_slow(const core::NodeId& id, const storage::ProjectedNodes* scan, uint32_t place) {
  if (scan != nullptr && !scan_decided_) {
    // The first scan met numbers the dense array, when the rows expected
    // are not far fewer than its nodes.
    scan_decided_ = true;
    if (static_cast<double>(scan->ids.size()) <= 64.0 * expected_rows_) {
      scan_ = scan;
      by_place_.assign(scan->ids.size(), FoldedSource{});
    }
  }
  if (scan != nullptr && scan == scan_) return by_place_[place];
  uint32_t k = by_id_.find(id);
  if (k == core::IdIndex::kMissing) {
    k = static_cast<uint32_t>(by_id_entries_.size());
    by_id_.insert(id, k);
    by_id_entries_.emplace_back();
  }
  return by_id_entries_[k];
}

}  // namespace velkor::query::batch
