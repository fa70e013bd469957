#include "query/exec/write/held_writes.h"

#include <algorithm>

namespace velkor::query::write {

uint64_t estimate_staged_entry_bytes(const storage::StagedMutation& entry) {
  // The slot, the record's shared buffer and its allocation; an edge's
  // key holds more (measured: about twice a node's).
  constexpr uint64_t kPerEntry = sizeof(storage::StagedMutation) + 48;
  constexpr uint64_t kEdgeExtra = 160;
  return kPerEntry + (entry.key.is_node() ? 0 : kEdgeExtra) + entry.value.record().size();
}

std::optional<ExecError> StagedWrites::track() {
  const storage::StagedList& staged = ws_.session.pending().staged();
  size_t length = staged.size();
  if (length < counted_) {
    // Entries rolled back within the statement: count again from its start.
    held_.release_all();
    counted_ = viewed_ = start_;
  }
  size_t viewed = std::clamp(ws_.viewed_length, start_, length);
  if (length < counted_ + kStep && viewed < viewed_ + kStep) return std::nullopt;
  uint64_t bytes = 0;
  for (size_t i = counted_; i < length; ++i) bytes += estimate_staged_entry_bytes(staged[i]);
  if (viewed > viewed_) bytes += (viewed - viewed_) * kViewedEntryBytes;
  counted_ = length;
  viewed_ = std::max(viewed_, viewed);
  return held_.grow(bytes);
}

}  // namespace velkor::query::write
