// File: storage/session/pending_batch.h
//
// PendingBatch: the writer session's staged, uncommitted mutations, in
// staging order, as StagedMutations (what the memtable will apply), kept
// in a StagedList so a commit can free them chunk by chunk. Their
// WAL records (what the next segment holds) are encoded straight into the
// segment when the batch is committed (encode_staged_wal_segment), so a
// large batch is not held twice; wal() gives them one by one for
// inspection. Entry i of one is entry i of the other.
//
// LsnCounter hands out the LSN of each staged mutation in increasing order.
// The largest LSN, 2^64 - 1, is never handed out: once the counter reaches
// it, take() fails instead of giving one LSN to two mutations.
//
// Thread safety: owned by the writer session, used under its lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "storage/memtable/mem_entry.h"
#include "storage/memtable/mem_key.h"
#include "storage/io_pool.h"
#include "storage/memtable/staged_list.h"
#include "storage/storage_error.h"
#include "storage/wal/wal_segment.h"

namespace velkor::storage {

class LsnCounter {
 public:
  static constexpr uint64_t kExhausted = std::numeric_limits<uint64_t>::max();

  explicit LsnCounter(uint64_t next = 1) : next_(next) {}

  uint64_t next() const { return next_; }
  // The next LSN; Invariant "LSN space exhausted: ..." when none is left.
  StorageResult<uint64_t> take();

 private:
  uint64_t next_;
};

class PendingBatch {
 public:
  // Appends the mutation {key, value, lsn}.
  void stage(MemKey key, MemValue value, uint64_t lsn);

  size_t size() const { return staged_.size(); }
  bool empty() const { return staged_.empty(); }
  // LSN of the last staged entry. REQUIRES: !empty().
  uint64_t last_lsn() const { return staged_.back().lsn; }
  // True when every entry's LSN is above the one staged before it (as
  // when LSNs come from the session's counter): then ordering by key and
  // LSN keeps the mutations of one key in staging order.
  bool lsns_ascending() const { return lsns_ascending_; }

  // Puts the entries in MemKey order, the entries of one key in staging
  // order, and back. A commit sorts the batch while its segment is being
  // written (the segment was encoded from the staging order), and restores
  // that order when the commit fails. A large batch is sorted on `pool` as
  // well, when given. REQUIRES: lsns_ascending().
  void sort_by_key(IoPool* pool = nullptr);
  void restore_staging_order();
  // True between sort_by_key and restore_staging_order.
  bool sorted_by_key() const { return sorted_by_key_; }

  // The batch's WAL records, encoded when asked (not on the commit path).
  const std::vector<WalRecord>& wal() const;
  const StagedList& staged() const { return staged_; }

  // Drops every entry staged after the first `length` ones (no effect when
  // `length` >= size()). A failed statement uses it to discard its own
  // entries and keep the ones staged before it.
  void truncate(size_t length);
  void clear();
  // Moves the staged mutations out and empties the batch.
  StagedList take();

 private:
  void recheck_lsn_order();

  StagedList staged_;
  bool lsns_ascending_ = true;
  bool sorted_by_key_ = false;
  mutable std::vector<WalRecord> wal_;  // wal()'s result, cleared by every change
};

}  // namespace velkor::storage
