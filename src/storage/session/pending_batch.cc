#include "storage/session/pending_batch.h"

#include <algorithm>
#include <cassert>

#include "storage/parallel_sort.h"
#include "storage/wal/wal_entry.h"

namespace velkor::storage {

StorageResult<uint64_t> LsnCounter::take() {
  if (next_ == kExhausted) {
    return core::Err(StorageError::invariant(
        "LSN space exhausted: every LSN up to 18446744073709551614 has been handed out"));
  }
  return next_++;
}

void PendingBatch::stage(MemKey key, MemValue value, uint64_t lsn) {
  assert(!sorted_by_key_);
  wal_.clear();
  if (!staged_.empty() && lsn <= staged_.back().lsn) lsns_ascending_ = false;
  staged_.push_back(StagedMutation{std::move(key), lsn, std::move(value)});
}

const std::vector<WalRecord>& PendingBatch::wal() const {
  if (wal_.size() != staged_.size()) {
    wal_.clear();
    wal_.reserve(staged_.size());
    for (const StagedMutation& m : staged_) wal_.push_back(WalRecord::own(m.lsn, encode_wal_entry(m.key, m.value, m.lsn)));
  }
  return wal_;
}

void PendingBatch::truncate(size_t length) {
  if (length >= staged_.size()) return;
  wal_.clear();
  staged_.truncate(length);
  if (!lsns_ascending_) recheck_lsn_order();
}

void PendingBatch::clear() {
  wal_.clear();
  staged_.clear();
  lsns_ascending_ = true;
  sorted_by_key_ = false;
}

// Ascending LSNs are staging order, so an unstable sort by (key, LSN) keeps
// the entries of one key in staging order without the buffer of half the
// batch that a stable sort takes.
// (key, LSN) is a total order, so the result is the same whatever
// threads share the sort.
void PendingBatch::sort_by_key(IoPool* pool) {
  assert(lsns_ascending_);
  wal_.clear();
  parallel_sort(staged_.begin(), staged_.end(), [](const StagedMutation& a, const StagedMutation& b) {
    const auto order = a.key <=> b.key;
    return order < 0 || (order == 0 && a.lsn < b.lsn);
  }, pool);
  sorted_by_key_ = true;
}

void PendingBatch::restore_staging_order() {
  if (!sorted_by_key_) return;
  std::sort(staged_.begin(), staged_.end(), [](const StagedMutation& a, const StagedMutation& b) { return a.lsn < b.lsn; });
  sorted_by_key_ = false;
}

StagedList PendingBatch::take() {
  StagedList out = std::move(staged_);
  clear();
  return out;
}

void PendingBatch::recheck_lsn_order() {
  lsns_ascending_ = true;
  for (size_t i = 1; i < staged_.size() && lsns_ascending_; ++i) {
    lsns_ascending_ = staged_[i - 1].lsn < staged_[i].lsn;
  }
}

}  // namespace velkor::storage
