#include "storage/session/recovery.h"

#include <algorithm>
#include <vector>

#include "storage/memtable/memtable_snapshot.h"
#include "storage/wal/wal_entry.h"
#include "storage/wal/wal_segment.h"

namespace velkor::storage {
namespace {

StorageResult<void> replay_segment(const NamespaceStore& ns, const WalSegmentDescriptor& segment, uint64_t snapshot_lsn,
                                   RecoveredMemtable& out) {
  VELKOR_ASSIGN_OR_RETURN(std::vector<WalRecord> records, read_wal_segment(ns, segment.seq));
  uint64_t body_last = records.empty() ? 0 : records.back().lsn;
  if (body_last != segment.last_lsn) {
    return core::Err(StorageError::corrupted(
        segment.path, "wal segment " + std::to_string(segment.seq) + " declared last_lsn=" +
                          std::to_string(segment.last_lsn) + " in manifest but body carries last_lsn=" +
                          std::to_string(body_last)));
  }
  EdgeTypeName recent;  // the keys of one edge type share its name
  for (const WalRecord& record : records) {
    if (record.lsn <= snapshot_lsn) continue;
    auto entry = decode_wal_entry(record.payload, recent);
    if (!entry.ok()) return core::Err(StorageError::invariant("decoding a WalEntry failed: " + entry.error()));
    if (entry->lsn != record.lsn) {
      return core::Err(StorageError::corrupted(
          segment.path, "wal segment " + std::to_string(segment.seq) + ": WalEntry.lsn=" + std::to_string(entry->lsn) +
                            " differs from WalRecord.lsn=" + std::to_string(record.lsn)));
    }
    out.highest_lsn = std::max(out.highest_lsn, entry->lsn);
    (void)out.memtable.insert(std::move(entry->key), entry->lsn, std::move(entry->value));
  }
  return {};
}

}  // namespace

StorageResult<RecoveredMemtable> recover_memtable(const NamespaceStore& ns, const Manifest& manifest) {
  RecoveredMemtable out;
  uint64_t snapshot_lsn = 0;
  VELKOR_ASSIGN_OR_RETURN(std::optional<MemtableSnapshot> snapshot, load_memtable_snapshot(ns));
  if (snapshot) {
    for (MemtableSnapshotEntry& entry : snapshot->entries) {
      (void)out.memtable.insert(std::move(entry.key), entry.lsn, std::move(entry.value));
    }
    snapshot_lsn = snapshot->last_lsn;
    out.highest_lsn = snapshot_lsn;
  }
  std::vector<WalSegmentDescriptor> segments = manifest.wal_segments;
  std::stable_sort(segments.begin(), segments.end(),
                   [](const WalSegmentDescriptor& a, const WalSegmentDescriptor& b) { return a.seq < b.seq; });
  for (const WalSegmentDescriptor& segment : segments) {
    if (segment.last_lsn <= snapshot_lsn) continue;
    VELKOR_TRY(replay_segment(ns, segment, snapshot_lsn, out));
  }
  return out;
}

}  // namespace velkor::storage
