// WriterSession::commit_batch and its steps (declared in writer_session.h).
//
// Publication order, which is what makes a crash at any point safe: the WAL
// segment and the manifest body are written (concurrently, both
// create-if-absent), then the pointer publishes the version. Only a
// published pointer makes the segment part of the log; a segment or body
// left by a failed or crashed commit is never replayed, and the next
// commit moves past it (a fresh segment number after a listing; a body name
// of its own when vN+1 is taken, see manifest_commit.h).
#include <algorithm>
#include <future>
#include <limits>
#include <optional>

#include "core/profile.h"
#include "storage/memtable/memtable_snapshot.h"
#include "storage/memtable/staged_merge.h"
#include "storage/namespace_paths.h"
#include "storage/heap_release.h"
#include "storage/session/writer_session.h"
#include "storage/wal/wal_segment.h"
#include "storage/wal/wal_segment_stream.h"

namespace velkor::storage {
namespace {

constexpr size_t kSortedApplyThreshold = 64;
// A batch of at least this many mutations, and at least the memtable's size
// over kMergeApplyRatio, is merged into the memtable in one pass.
constexpr size_t kMergeApplyMin = 4096;
constexpr size_t kMergeApplyRatio = 8;
// A batch of at least this many mutations into an empty memtable is merged
// in runs at once.
constexpr size_t kParallelMergeMin = size_t{1} << 16;

uint64_t saturating_increment(uint64_t v) { return v == std::numeric_limits<uint64_t>::max() ? v : v + 1; }

// A batch sorted in place, the entries of one key in staging order, for a
// batch whose LSNs do not ascend (see PendingBatch::sort_by_key).
void stable_sort_by_key(StagedList& staged) {
  std::stable_sort(staged.begin(), staged.end(),
                   [](const StagedMutation& a, const StagedMutation& b) { return a.key < b.key; });
}

// Another writer owns the namespace now: this session can never publish
// again.
bool lost_namespace(const StorageError& e) {
  return e.kind() == StorageError::Kind::kFenced || e.kind() == StorageError::Kind::kManifestCommitCas;
}

}  // namespace

Manifest WriterSession::manifest_for_commit(uint64_t seq, uint64_t last_lsn) const {
  Manifest next = next_manifest(manifest_->manifest, identity_.writer_id);
  next.label_dict = label_dict_;
  next.wal_segments.push_back(WalSegmentDescriptor{seq, wal_segment_path(ns_.location, seq).text(), last_lsn});
  return next;
}

StorageResult<ObjectPath> WriterSession::write_wal_segment(uint64_t seq) {
  const size_t window = static_cast<size_t>(settings_.wal_stream_window_bytes);
  IoPool* pool = pool_ && !pool_->on_pool_thread() ? pool_.get() : nullptr;
  if (wal_segment_streams(ns_, batch_.staged(), window)) {
    return stream_staged_wal_segment(ns_, batch_.staged(), seq, pool, window).get();
  }
  return append_staged_wal_segment(ns_, batch_.staged(), seq);
}

StorageResult<LoadedManifest> WriterSession::first_commit_attempt(uint64_t seq, uint64_t last_lsn,
                                                                  bool& segment_taken) {
  Manifest next = manifest_for_commit(seq, last_lsn);
  StorageResult<ObjectPath> segment = ObjectPath();
  StorageResult<ManifestPointer> body = ManifestPointer();
  const size_t window = static_cast<size_t>(settings_.wal_stream_window_bytes);
  std::unique_ptr<EarlyWalSegment> early = std::move(early_wal_);
  // A pool thread must not wait on the pool; a batch that is not the one
  // announced is written the usual way. Dropping the early segment aborts
  // its upload.
  if (early && (pool_->on_pool_thread() || !early->fits(batch_.staged(), seq))) early.reset();
  if (early) {
    // Most of the segment went out while the batch was staged: the rest is
    // framed here, then the batch is sorted while the last parts are sent.
    ScopedFuture pending_body = pool_->submit([&] { return write_manifest_body(ns_, identity_, *manifest_, next); });
    std::optional<core::profile::ProfileSpan> stage;
    stage.emplace("commit.early_finish");
    auto completion = early->finish(batch_.staged());
    stage.emplace("commit.sort");
    sort_batch_for_apply();
    stage.emplace("commit.wal_wait");
    segment = completion.get();
    body = pending_body.get();
    early.reset();
  } else if (pool_ && !pool_->on_pool_thread() && wal_segment_streams(ns_, batch_.staged(), window)) {
    // A large segment is sent window by window as this thread (and the
    // pool) encodes it, so it never sits whole in memory beside the batch;
    // the manifest body is written on the pool meanwhile. Once the last
    // window is encoded the batch is sorted for the memtable while the
    // upload completes.
    ScopedFuture pending_body = pool_->submit([&] { return write_manifest_body(ns_, identity_, *manifest_, next); });
    auto completion = stream_staged_wal_segment(ns_, batch_.staged(), seq, pool_.get(), window);
    sort_batch_for_apply();
    segment = completion.get();
    body = pending_body.get();
  } else if (pool_ && !pool_->on_pool_thread()) {
    // The segment is encoded here (a large one in parts, on the pool too),
    // then written on the pool while this thread writes the manifest body
    // and sorts the batch for the memtable, which no longer needs the
    // staging order (it comes back if the commit fails). Both writes run
    // to completion whatever the other returns.
    auto bytes = encode_staged_wal_segment(batch_.staged(), pool_.get());
    std::optional<ScopedFuture<StorageResult<ObjectPath>>> pending;
    if (bytes.ok()) {
      pending = pool_->submit([&] { return put_wal_segment_bytes(ns_, bytes.value().view(), seq); });
    } else {
      segment = core::Err(std::move(bytes).error());
    }
    body = write_manifest_body(ns_, identity_, *manifest_, next);
    if (pending) {
      sort_batch_for_apply();
      segment = pending->get();
    }
  } else {
    segment = write_wal_segment(seq);
    body = write_manifest_body(ns_, identity_, *manifest_, next);
  }
  auto published = [&]() -> StorageResult<LoadedManifest> {
    if (!segment.ok()) {
      segment_taken = segment.error().kind() == StorageError::Kind::kPrecondition;
      return core::Err(std::move(segment).error());
    }
    if (!body.ok()) return core::Err(std::move(body).error());
    return publish_manifest_pointer(ns_, identity_, *manifest_, std::move(next), std::move(body).value());
  }();
  if (!published.ok()) batch_.restore_staging_order();
  return published;
}

StorageResult<LoadedManifest> WriterSession::retry_commit(uint64_t last_lsn, uint64_t& seq) {
  const uint64_t original = seq;
  VELKOR_ASSIGN_OR_RETURN(std::vector<ListedWalSegment> listed, list_wal_segments(ns_));
  seq = listed.empty() ? saturating_increment(original) : saturating_increment(listed.back().seq);
  next_wal_seq_ = seq;
  auto attempt = [&]() -> StorageResult<LoadedManifest> {
    Manifest next = manifest_for_commit(seq, last_lsn);
    VELKOR_ASSIGN_OR_RETURN(ManifestPointer pointer, write_manifest_body(ns_, identity_, *manifest_, next));
    VELKOR_TRY(write_wal_segment(seq));
    return publish_manifest_pointer(ns_, identity_, *manifest_, std::move(next), std::move(pointer));
  };
  auto published = attempt();
  if (!published.ok()) {
    next_wal_seq_ = original;
    if (lost_namespace(published.error())) poisoned_ = true;
  }
  return published;
}

void WriterSession::sort_batch_for_apply() {
  if (batch_.size() <= kSortedApplyThreshold || !batch_.lsns_ascending()) return;
  if (committed_puts_from_ && !staged_values_.catch_up(batch_.staged()).ok()) committed_puts_from_.reset();
  batch_.sort_by_key(pool_.get());
}

void WriterSession::apply_committed_batch(LoadedManifest manifest, uint64_t seq, uint64_t last_lsn) {
  // Dropping the session's own share of the published view first lets the
  // inserts change unshared nodes in place; a view a reader still holds
  // keeps its nodes, which the inserts then copy.
  memtable_view_.reset();
  // Before the batch is sorted: the value index knows entries by position.
  const bool keep_puts = keep_committed_puts();
  const size_t count = batch_.size();
  // In key order, consecutive inserts stay on one hot path of the tree, and
  // a merge reads the batch front to back.
  bool stable_sort = false;
  if (count > kSortedApplyThreshold && !batch_.sorted_by_key()) {
    if (batch_.lsns_ascending()) {
      batch_.sort_by_key(pool_.get());
    } else {
      stable_sort = true;
    }
  }
  StagedList staged = batch_.take();
  StagedValueIndex kept = keep_puts ? std::move(staged_values_) : StagedValueIndex();
  const std::optional<uint64_t> puts_from = committed_puts_from_;
  forget_staged();
  if (keep_puts) {
    staged_values_ = std::move(kept);
    staged_values_.restart();
    committed_puts_from_ = puts_from;
  }
  if (stable_sort) stable_sort_by_key(staged);
  if (count >= kParallelMergeMin && memtable_.empty() && pool_ && pool_->size() > 1 && !pool_->on_pool_thread()) {
    // Into an empty memtable (a bulk load's commit) the batch's runs are
    // turned into entries at once, on this thread and the pool's.
    core::profile::record("commit.merged_in_parts", 0);
    core::profile::ProfileSpan span("commit.merge_in_parts");
    IoPool* pool = pool_.get();
    merge_staged_in_parts(staged, memtable_, pool->size(), [pool](size_t parts, auto&& work) {
      std::vector<ScopedFuture<void>> others;
      others.reserve(parts);
      for (size_t p = 1; p < parts; ++p) others.push_back(pool->submit([&work, p] { work(p); }));
      work(0);
      for (auto& other : others) other.wait();
    });
  } else if (count >= kMergeApplyMin && count >= memtable_.size() / kMergeApplyRatio) {
    // A batch large next to the memtable: merged in one pass, keeping for
    // each key the mutation staged last.
    core::profile::ProfileSpan span("commit.merge");
    merge_staged(staged, memtable_);
  } else {
    for (size_t i = 0; i < count; ++i) {
      StagedMutation& m = staged[i];
      (void)memtable_.insert(std::move(m.key), m.lsn, std::move(m.value));
    }
  }
  staged.clear();
  if (count >= kHeapReleaseMutations) release_free_heap();  // the batch's chunks
  next_wal_seq_ = saturating_increment(seq);
  install_manifest(std::move(manifest));
  publish_memtable_view();
  commits_since_snapshot_ = saturating_increment(commits_since_snapshot_);
  maybe_write_snapshot(last_lsn);
}

void WriterSession::maybe_write_snapshot(uint64_t last_lsn) {
  if (settings_.snapshot_every == 0 || commits_since_snapshot_ < settings_.snapshot_every) return;
  // A failed write is tried again at the next commit; it never fails this one.
  if (write_memtable_snapshot(ns_, memtable_.map(), last_lsn).ok()) commits_since_snapshot_ = 0;
}

StorageResult<std::optional<CommitReceipt>> WriterSession::commit_batch() {
  if (poisoned_) {
    return core::Err(
        StorageError::precondition("writer session poisoned by a prior terminal commit failure; drop and reopen"));
  }
  if (batch_.empty()) return std::optional<CommitReceipt>();
  uint64_t seq = next_wal_seq_;
  const uint64_t last_lsn = batch_.last_lsn();
  const uint64_t count = batch_.size();
  bool segment_taken = false;
  std::optional<core::profile::ProfileSpan> stage;
  stage.emplace("commit.publish");
  auto published = first_commit_attempt(seq, last_lsn, segment_taken);
  if (!published.ok()) {
    if (!segment_taken) return core::Err(std::move(published).error());
    published = retry_commit(last_lsn, seq);
    if (!published.ok()) return core::Err(std::move(published).error());
  }
  stage.emplace("commit.apply");
  apply_committed_batch(std::move(published).value(), seq, last_lsn);
  return std::optional<CommitReceipt>(CommitReceipt{seq, last_lsn, count, manifest_->manifest.version});
}

}  // namespace velkor::storage
