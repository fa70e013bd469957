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
#include <map>
#include <string_view>
#include <tuple>

#include "storage/memtable/memtable_snapshot.h"
#include "storage/namespace_paths.h"
#include "storage/session/writer_session.h"
#include "storage/wal/wal_segment.h"

namespace velkor::storage {
namespace {

constexpr size_t kSortedApplyThreshold = 64;
// A batch of at least this many mutations, and at least the memtable's size
// over kMergeApplyRatio, is merged into the memtable in one pass.
constexpr size_t kMergeApplyMin = 4096;
constexpr size_t kMergeApplyRatio = 8;
constexpr size_t kPrefetchAhead = 16;

uint64_t saturating_increment(uint64_t v) { return v == std::numeric_limits<uint64_t>::max() ? v : v + 1; }

uint64_t load_be64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

// The positions of `staged` in MemKey order, ties in staging order; with
// `last_only`, only the last position of each key. Sorts
// small fixed-size keys that order as the MemKeys do (edge types replaced
// by their rank among the batch's types, ids by big-endian words) rather
// than the mutations, so the sort reads no string and moves no mutation.
std::vector<uint32_t> key_order(const std::vector<StagedMutation>& staged, bool last_only) {
  struct SortKey {
    uint32_t kind_rank = 0;  // 0 for nodes, 1 + the type's rank for edges
    uint32_t position = 0;
    uint64_t id[4] = {0, 0, 0, 0};
  };
  std::map<std::string_view, uint32_t> types;
  for (const StagedMutation& m : staged) {
    if (m.key.is_edge()) types.emplace(m.key.edge_type, 0);
  }
  uint32_t rank = 1;
  for (auto& [name, r] : types) r = rank++;
  std::vector<SortKey> keys(staged.size());
  const std::string* last_type = nullptr;
  uint32_t last_rank = 0;
  for (size_t i = 0; i < staged.size(); ++i) {
    const MemKey& key = staged[i].key;
    SortKey& k = keys[i];
    k.position = static_cast<uint32_t>(i);
    k.id[0] = load_be64(key.id.data());
    k.id[1] = load_be64(key.id.data() + 8);
    if (key.is_edge()) {
      if (last_type == nullptr || *last_type != key.edge_type) {
        last_type = &key.edge_type;
        last_rank = types.find(key.edge_type)->second;
      }
      k.kind_rank = last_rank;
      k.id[2] = load_be64(key.dst.data());
      k.id[3] = load_be64(key.dst.data() + 8);
    }
  }
  std::sort(keys.begin(), keys.end(), [](const SortKey& a, const SortKey& b) {
    return std::tie(a.kind_rank, a.id[0], a.id[1], a.id[2], a.id[3], a.position) <
           std::tie(b.kind_rank, b.id[0], b.id[1], b.id[2], b.id[3], b.position);
  });
  auto same_key = [](const SortKey& a, const SortKey& b) {
    return a.kind_rank == b.kind_rank && a.id[0] == b.id[0] && a.id[1] == b.id[1] && a.id[2] == b.id[2] &&
           a.id[3] == b.id[3];
  };
  std::vector<uint32_t> order;
  order.reserve(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    if (last_only && i + 1 < keys.size() && same_key(keys[i], keys[i + 1])) continue;
    order.push_back(keys[i].position);
  }
  return order;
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

StorageResult<LoadedManifest> WriterSession::first_commit_attempt(uint64_t seq, uint64_t last_lsn,
                                                                  bool& segment_taken) {
  Manifest next = manifest_for_commit(seq, last_lsn);
  auto write_segment = [this, seq] { return append_staged_wal_segment(ns_, batch_.staged(), seq); };
  StorageResult<ObjectPath> segment = ObjectPath();
  StorageResult<ManifestPointer> body = ManifestPointer();
  if (pool_ && !pool_->on_pool_thread()) {
    // Both writes run to completion whatever the other returns.
    std::future<StorageResult<ObjectPath>> pending = pool_->submit(write_segment);
    body = write_manifest_body(ns_, identity_, *manifest_, next);
    segment = pending.get();
  } else {
    segment = write_segment();
    body = write_manifest_body(ns_, identity_, *manifest_, next);
  }
  if (!segment.ok()) {
    segment_taken = segment.error().kind() == StorageError::Kind::kPrecondition;
    return core::Err(std::move(segment).error());
  }
  if (!body.ok()) return core::Err(std::move(body).error());
  return publish_manifest_pointer(ns_, identity_, *manifest_, std::move(next), std::move(body).value());
}

StorageResult<LoadedManifest> WriterSession::retry_commit(uint64_t last_lsn, uint64_t& seq) {
  const uint64_t original = seq;
  VELKOR_ASSIGN_OR_RETURN(std::vector<ListedWalSegment> listed, list_wal_segments(ns_));
  seq = listed.empty() ? saturating_increment(original) : saturating_increment(listed.back().seq);
  next_wal_seq_ = seq;
  auto attempt = [&]() -> StorageResult<LoadedManifest> {
    Manifest next = manifest_for_commit(seq, last_lsn);
    VELKOR_ASSIGN_OR_RETURN(ManifestPointer pointer, write_manifest_body(ns_, identity_, *manifest_, next));
    VELKOR_TRY(append_staged_wal_segment(ns_, batch_.staged(), seq));
    return publish_manifest_pointer(ns_, identity_, *manifest_, std::move(next), std::move(pointer));
  };
  auto published = attempt();
  if (!published.ok()) {
    next_wal_seq_ = original;
    if (lost_namespace(published.error())) poisoned_ = true;
  }
  return published;
}

void WriterSession::apply_committed_batch(LoadedManifest manifest, uint64_t seq, uint64_t last_lsn) {
  // Dropping the session's own share of the published view first lets the
  // inserts change unshared nodes in place; a view a reader still holds
  // keeps its nodes, which the inserts then copy.
  memtable_view_.reset();
  std::vector<StagedMutation> staged = batch_.take();
  // Inserting in key order keeps consecutive inserts on one hot path of the
  // tree. The order sorts positions, not the mutations themselves, and
  // breaks ties by position, so the mutations of one key stay in staging
  // order and the last one staged still wins.
  if (staged.size() > kSortedApplyThreshold && staged.size() <= std::numeric_limits<uint32_t>::max()) {
    const bool merge = staged.size() >= kMergeApplyMin && staged.size() >= memtable_.size() / kMergeApplyRatio;
    // A batch large next to the memtable: one merge builds the tree anew,
    // keeping for each key the mutation staged last.
    std::vector<uint32_t> order = key_order(staged, merge);
    if (merge) {
      size_t at = 0;
      memtable_.apply_sorted(order.size(), [&](MemKey& key, MemEntry& entry) {
        // The order jumps across the batch: fetch a few mutations ahead.
        if (at + kPrefetchAhead < order.size()) {
          const char* ahead = reinterpret_cast<const char*>(&staged[order[at + kPrefetchAhead]]);
          __builtin_prefetch(ahead);
          __builtin_prefetch(ahead + sizeof(StagedMutation) - 1);
        }
        StagedMutation& m = staged[order[at++]];
        key = std::move(m.key);
        entry = MemEntry{std::move(m.value), m.lsn};
      });
    } else {
      for (uint32_t i : order) {
        StagedMutation& m = staged[i];
        (void)memtable_.insert(std::move(m.key), m.lsn, std::move(m.value));
      }
    }
  } else {
    for (StagedMutation& m : staged) (void)memtable_.insert(std::move(m.key), m.lsn, std::move(m.value));
  }
  staged = {};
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
  auto published = first_commit_attempt(seq, last_lsn, segment_taken);
  if (!published.ok()) {
    if (!segment_taken) return core::Err(std::move(published).error());
    published = retry_commit(last_lsn, seq);
    if (!published.ok()) return core::Err(std::move(published).error());
  }
  apply_committed_batch(std::move(published).value(), seq, last_lsn);
  return std::optional<CommitReceipt>(CommitReceipt{seq, last_lsn, count, manifest_->manifest.version});
}

}  // namespace velkor::storage
