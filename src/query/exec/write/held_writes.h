// File: query/exec/write/held_writes.h
//
// What a write statement holds beyond the read operators' rows: the
// entries it has staged in the session's pending batch (each record and
// its place in the batch, and, once a staged view has seen it, the view's
// overlay and value index of it), charged to the statement's memory
// account so a write that grows past the guard fails with the guard's
// error; the statement runner then rolls its entries back.
//
//   StagedWrites staged(ws);                   // at the statement's start
//   if (auto refused = staged.track()) ...     // after each row's writes
//
// Thread safety: one per statement, on the statement's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "query/exec/limits_held.h"
#include "query/exec/write/write_session.h"

namespace velkor::query::write {

// Bytes one staged entry holds in the batch: its record and an estimate of
// the rest (the batch's slot, the record's allocation).
uint64_t estimate_staged_entry_bytes(const storage::StagedMutation& entry);
// Bytes a staged view holds per entry it has overlaid (measured with MERGE
// of small nodes: its overlay and the index of staged values).
inline constexpr uint64_t kViewedEntryBytes = 384;

class StagedWrites {
 public:
  explicit StagedWrites(const WriteSession& ws)
      : ws_(ws), start_(ws.session.pending_length()), counted_(start_), viewed_(start_) {}

  // Charges the entries staged (and viewed) since the last charge once they
  // number a step; after entries of the statement were rolled back, what is
  // left of them is counted again.
  std::optional<ExecError> track();

 private:
  static constexpr size_t kStep = 4096;
  const WriteSession& ws_;
  size_t start_;
  size_t counted_;
  size_t viewed_;
  HeldMemory held_{"staged writes"};
};

}  // namespace velkor::query::write
