#include "storage/session/recovery.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/profile.h"
#include "core/switches.h"
#include "storage/heap_release.h"
#include "storage/memtable/memtable_snapshot.h"
#include "storage/memtable/record_arena.h"
#include "storage/memtable/staged_list.h"
#include "storage/memtable/staged_merge.h"
#include "storage/parallel_sort.h"
#include "storage/wal/wal_entry.h"
#include "storage/wal/wal_run_record.h"
#include "storage/wal/wal_segment.h"

namespace velkor::storage {
namespace {

// A segment of fewer entries is inserted one by one in record order; a
// larger one is sorted by key first.
constexpr size_t kSortedReplayMin = 4096;
// A sorted segment of at least the memtable's size over this ratio is
// merged into it in one pass (rebuilding the tree); a smaller one is
// inserted in key order.
constexpr size_t kMergeReplayRatio = 8;
// A sorted segment of at least this many entries replayed into an empty
// memtable is merged in runs at once, on this thread and the pool's.
constexpr size_t kParallelReplayMin = size_t{1} << 16;
// Records decoded by one task: a few chunks, so that tasks stay long next
// to their scheduling but many enough to share the work evenly.
constexpr size_t kChunksPerSlice = 16;

StorageError lsn_mismatch(const WalSegmentDescriptor& segment, uint64_t entry_lsn, uint64_t record_lsn) {
  return StorageError::corrupted(segment.path, "wal segment " + std::to_string(segment.seq) +
                                                   ": WalEntry.lsn=" + std::to_string(entry_lsn) +
                                                   " differs from WalRecord.lsn=" + std::to_string(record_lsn));
}

// Which of a segment's mutations are replayed: those above the snapshot's
// LSN, laid end to end in record order.
struct KeptEntries {
  std::vector<uint32_t> skip;   // per record: its first mutations, in the snapshot already
  std::vector<size_t> first;    // per record: where its kept mutations start; then the total
  size_t total() const { return first.back(); }
};

// Decodes records [begin, end) into the list's slots from `at` on, their
// records into `arena`; the first fault.
std::optional<StorageError> decode_records(const std::vector<WalRecordView>& records, const KeptEntries& kept,
                                           size_t begin, size_t end, const WalSegmentDescriptor& segment,
                                           RecordArena& arena, std::vector<StagedChunk>& chunks) {
  constexpr size_t kMask = StagedList::kChunkSize - 1;
  size_t at = kept.first[begin];
  auto place = [&](StagedMutation&& m) {
    chunks[StagedList::chunk_of(at)][at & kMask] = std::move(m);
    ++at;
  };
  EdgeTypeName recent;  // the keys of one edge type share its name
  for (size_t i = begin; i < end; ++i) {
    const WalRecordView& record = records[i];
    if (is_wal_run(record.payload)) {
      auto decoded = decode_wal_run(record.payload, record.lsn, kept.skip[i], recent, &arena, place);
      if (!decoded.ok()) return StorageError::invariant("decoding a WAL run failed: " + decoded.error());
      continue;
    }
    if (kept.skip[i] != 0) continue;
    auto entry = decode_wal_entry(record.payload, recent, arena);
    if (!entry.ok()) return StorageError::invariant("decoding a WalEntry failed: " + entry.error());
    if (entry->lsn != record.lsn) return lsn_mismatch(segment, entry->lsn, record.lsn);
    place(StagedMutation{std::move(entry->key), entry->lsn, std::move(entry->value)});
  }
  return std::nullopt;
}

// Every kept mutation decoded into one list. Slices of records holding
// about kChunksPerSlice chunks of mutations go to the pool (when given) and
// this thread at once; slices are taken in order and none is started
// after a fault, so the fault of the lowest failing slice is the first in
// record order, the one decoding them one by one would meet. With
// `release_behind` the segment's pages are handed back as the decode
// passes them (switch VELKOR_REPLAY_RELEASE_BEHIND): the bytes and the
// decoded list are then never both whole.
StorageResult<StagedList> decode_segment(const std::vector<WalRecordView>& records, const KeptEntries& kept,
                                         const WalSegmentDescriptor& segment, IoPool* pool, bool release_behind) {
  constexpr size_t kChunk = StagedList::kChunkSize;
  const size_t total = kept.total();
  const size_t chunk_count = (total + kChunk - 1) / kChunk;
  std::vector<StagedChunk> chunks;
  chunks.reserve(chunk_count);
  for (size_t c = 0; c < chunk_count; ++c) {
    chunks.push_back(StagedList::new_chunk(c));
    chunks.back().resize(std::min(kChunk, total - c * kChunk));
  }
  std::vector<size_t> slice_begin{0};
  for (size_t i = 0; i < records.size(); ++i) {
    if (kept.first[i] - kept.first[slice_begin.back()] >= kChunksPerSlice * kChunk) slice_begin.push_back(i);
  }
  slice_begin.push_back(records.size());
  const size_t slice_count = slice_begin.size() - 1;
  std::vector<std::optional<StorageError>> faults(slice_count);
  std::atomic<size_t> next_slice{0};
  std::atomic<bool> failed{false};
  // The segment's pages go back behind the decode: once every slice before
  // one is decoded, no payload before its first is read again.
  std::mutex released_mutex;
  std::vector<uint8_t> decoded(slice_count, 0);
  size_t first_undecoded = 0;
  const char* released_to = records.empty() ? nullptr : records.front().payload.data();
  auto decoded_slice = [&](size_t s) {
    const char* from = nullptr;
    const char* to = nullptr;
    {
      std::lock_guard lock(released_mutex);
      decoded[s] = 1;
      while (first_undecoded < slice_count && decoded[first_undecoded] != 0) ++first_undecoded;
      // The last slice's pages go with the whole buffer.
      if (first_undecoded == slice_count) return;
      to = records[slice_begin[first_undecoded]].payload.data();
      if (to <= released_to) return;
      from = std::exchange(released_to, to);
    }
    release_read_pages(from, to);
  };
  auto work = [&] {
    RecordArena arena;  // one per thread: its chunks fill up across slices
    for (;;) {
      if (failed.load(std::memory_order_relaxed)) return;
      const size_t s = next_slice.fetch_add(1);
      if (s >= slice_count) return;
      faults[s] = decode_records(records, kept, slice_begin[s], slice_begin[s + 1], segment, arena, chunks);
      if (faults[s]) {
        failed.store(true, std::memory_order_relaxed);
        return;
      }
      if (release_behind) decoded_slice(s);
    }
  };
  std::vector<ScopedFuture<void>> helpers;
  // One pool thread may be busy reading ahead while the open runs: a helper
  // queued behind it would only hold up the wait below.
  if (pool != nullptr && pool->size() > 1 && !pool->on_pool_thread() && slice_count > 1) {
    const size_t extra = std::min(pool->size() - 1, slice_count - 1);
    for (size_t i = 0; i < extra; ++i) helpers.push_back(pool->submit(work));
  }
  work();
  for (auto& helper : helpers) helper.get();
  for (auto& fault : faults) {
    if (fault) return core::Err(std::move(*fault));
  }
  return StagedList::from_chunks(std::move(chunks));
}

// Applies one segment's entries, in record order, as inserting them one by
// one would: the entry applied last for a key is the one that stays.
void apply_segment(StagedList entries, bool lsns_ascending, IoPool* pool, Memtable& memtable) {
  const size_t count = entries.size();
  if (count < kSortedReplayMin) {
    for (StagedMutation& m : entries) (void)memtable.insert(std::move(m.key), m.lsn, std::move(m.value));
    return;
  }
  if (lsns_ascending) {
    // Within a key the higher LSN is the later record.
    parallel_sort(entries.begin(), entries.end(), [](const StagedMutation& a, const StagedMutation& b) {
      const auto order = a.key <=> b.key;
      return order < 0 || (order == 0 && a.lsn < b.lsn);
    }, pool);
  } else {
    std::stable_sort(entries.begin(), entries.end(),
                     [](const StagedMutation& a, const StagedMutation& b) { return a.key < b.key; });
  }
  if (count < memtable.size() / kMergeReplayRatio) {
    for (StagedMutation& m : entries) (void)memtable.insert(std::move(m.key), m.lsn, std::move(m.value));
    return;
  }
  if (count >= kParallelReplayMin && memtable.empty() && pool != nullptr && pool->size() > 1 &&
      !pool->on_pool_thread()) {
    // Into an empty memtable (the first segment after a flush, a bulk
    // load's) the sorted runs become entries at once, as a large commit's do.
    core::profile::record("recovery.merged_in_parts", 0);
    merge_staged_in_parts(entries, memtable, pool->size(), [pool](size_t parts, auto&& work) {
      std::vector<ScopedFuture<void>> others;
      others.reserve(parts);
      for (size_t p = 1; p < parts; ++p) others.push_back(pool->submit([&work, p] { work(p); }));
      work(0);
      for (auto& other : others) other.wait();
    });
    return;
  }
  merge_staged(entries, memtable);
}

StorageResult<void> replay_segment(const NamespaceStore& ns, const WalSegmentDescriptor& segment, uint64_t snapshot_lsn,
                                   IoPool* pool, RecoveredMemtable& out) {
  VELKOR_ASSIGN_OR_RETURN(WalSegmentRead read, read_wal_segment_views(ns, segment.seq));
  const std::vector<WalRecordView>& records = read.records;
  auto last_of = [](const WalRecordView& r) -> std::optional<uint64_t> {
    if (r.lsn > std::numeric_limits<uint64_t>::max() - (r.entries - 1)) return std::nullopt;
    return r.lsn + (r.entries - 1);
  };
  std::optional<uint64_t> body_last = records.empty() ? std::optional<uint64_t>(0) : last_of(records.back());
  if (body_last != segment.last_lsn) {
    return core::Err(StorageError::corrupted(
        segment.path, "wal segment " + std::to_string(segment.seq) + " declared last_lsn=" +
                          std::to_string(segment.last_lsn) + " in manifest but body carries last_lsn=" +
                          (body_last ? std::to_string(*body_last) : std::string("past 2^64"))));
  }
  // Mutations at or below the snapshot's LSN are in the snapshot already.
  KeptEntries kept;
  kept.skip.reserve(records.size());
  kept.first.reserve(records.size() + 1);
  kept.first.push_back(0);
  bool lsns_ascending = true;
  std::optional<uint64_t> previous_last;
  for (const WalRecordView& r : records) {
    const std::optional<uint64_t> last = last_of(r);
    if (!last) {
      return core::Err(StorageError::corrupted(segment.path, "wal segment " + std::to_string(segment.seq) +
                                                                 ": a run's LSNs pass 2^64"));
    }
    uint32_t skip = 0;
    if (snapshot_lsn != 0 && r.lsn <= snapshot_lsn) {
      skip = static_cast<uint32_t>(std::min<uint64_t>(r.entries, snapshot_lsn - r.lsn + 1));
    }
    kept.skip.push_back(skip);
    kept.first.push_back(kept.first.back() + (r.entries - skip));
    if (skip == r.entries) continue;
    out.highest_lsn = std::max(out.highest_lsn, *last);
    if (previous_last && *previous_last >= r.lsn + skip) lsns_ascending = false;
    previous_last = last;
  }
  // A failed decode returns its error and replays nothing, so the pages
  // given back are never read again in any case.
  StorageResult<StagedList> entries =
      decode_segment(records, kept, segment, pool, core::switch_on("VELKOR_REPLAY_RELEASE_BEHIND"));
  // The segment's bytes are not needed once decoded.
  read = WalSegmentRead();
  if (!entries.ok()) return core::Err(std::move(entries).error());
  apply_segment(std::move(entries).value(), lsns_ascending, pool, out.memtable);
  return {};
}

// The snapshot's entries; a file in key order (as written) is merged in
// one pass, any other is inserted one by one in file order.
void restore_snapshot(MemtableSnapshot& snapshot, Memtable& memtable) {
  auto& entries = snapshot.entries;
  const bool ascending =
      std::adjacent_find(entries.begin(), entries.end(), [](const MemtableSnapshotEntry& a, const MemtableSnapshotEntry& b) {
        return !(a.key < b.key);
      }) == entries.end();
  if (!ascending || entries.size() < kSortedReplayMin) {
    for (MemtableSnapshotEntry& entry : entries) {
      (void)memtable.insert(std::move(entry.key), entry.lsn, std::move(entry.value));
    }
    return;
  }
  size_t at = 0;
  memtable.merge_entries(entries.size(), [&](MemKey& key, MemEntry& entry) {
    if (at == entries.size()) return false;
    MemtableSnapshotEntry& e = entries[at++];
    key = std::move(e.key);
    entry = MemEntry{std::move(e.value), e.lsn};
    return true;
  });
}

// The highest LSN the manifest knows of: its segments' and its tables'.
uint64_t highest_listed_lsn(const Manifest& manifest) {
  uint64_t out = 0;
  for (const WalSegmentDescriptor& segment : manifest.wal_segments) out = std::max(out, segment.last_lsn);
  for (const SstDescriptor& table : manifest.ssts) out = std::max(out, table.max_lsn);
  return out;
}

// The snapshot file when it belongs to the history `manifest` publishes.
// A checked file is written after the commit whose last LSN it carries was
// published, so that LSN lies in a listed segment or, after a flush, at or
// below a table's highest: one above them all comes from another history
// (a copy of another time of the namespace) and is ignored, as the WAL
// holds all the manifest publishes. Older files are taken as before.
StorageResult<std::optional<MemtableSnapshot>> usable_snapshot(const NamespaceStore& ns, const Manifest& manifest) {
  VELKOR_ASSIGN_OR_RETURN(std::optional<MemtableSnapshot> snapshot, load_memtable_snapshot(ns));
  if (snapshot && snapshot->checked && snapshot->last_lsn > highest_listed_lsn(manifest)) {
    return std::optional<MemtableSnapshot>();
  }
  return snapshot;
}

}  // namespace

StorageResult<RecoveredMemtable> recover_memtable(const NamespaceStore& ns, const Manifest& manifest, IoPool* pool) {
  RecoveredMemtable out;
  uint64_t snapshot_lsn = 0;
  {
    VELKOR_ASSIGN_OR_RETURN(std::optional<MemtableSnapshot> snapshot, usable_snapshot(ns, manifest));
    if (snapshot) {
      restore_snapshot(*snapshot, out.memtable);
      snapshot_lsn = snapshot->last_lsn;
      out.highest_lsn = snapshot_lsn;
    }
  }
  std::vector<WalSegmentDescriptor> segments = manifest.wal_segments;
  std::stable_sort(segments.begin(), segments.end(),
                   [](const WalSegmentDescriptor& a, const WalSegmentDescriptor& b) { return a.seq < b.seq; });
  for (const WalSegmentDescriptor& segment : segments) {
    if (segment.last_lsn <= snapshot_lsn) continue;
    VELKOR_TRY(replay_segment(ns, segment, snapshot_lsn, pool, out));
  }
  // The segments' bytes and decoding arenas are gone by now; a large replay
  // would otherwise leave them as resident heap for the whole session.
  if (out.memtable.size() >= kHeapReleaseMutations) release_free_heap();
  return out;
}

}  // namespace velkor::storage
