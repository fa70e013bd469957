/*
 * Builds and hands out the decoded node records of a memtable map. A request looks first for a
 * build kept for that map and label count; on a miss the map is walked, records whose bytes are
 * unchanged are taken from the most recent kept build, and the rest are decoded. Point reads
 * settle for no build when making one would cost too much. Builds are shared as pointers to const,
 * so one dropped from the cache lives on for readers still holding it.
 */
#include "storage/read/mem_node_versions.h"

#include <algorithm>

#include "storage/read/mem_node_walk.h"
#include "storage/read/read_deadline.h"
#include "storage/read/snapshot.h"
#include "storage/read/sst_cache.h"

namespace velkor::storage {
namespace {

// Whether `known` was decoded from the very bytes of `entry`.
bool same_bytes(const MemNodeVersions::Version& known, const core::NodeId& id, const MemEntry& entry) {
  const RecordBytes& buffer = entry.value.shared_record();
  const std::string_view bytes = entry.value.record();
  // Neither buffer ordering before the other means both share one owner. The weak reference keeps
  // that ownership record alive, so a new buffer at a freed one's address does not match. Address
  // and size then pin the record within the buffer.
  return known.id == id && known.lsn == entry.lsn && !known.buffer.owner_before(buffer) &&
         !buffer.owner_before(known.buffer) && known.data == bytes.data() && known.size == bytes.size();
}

// A build for point reads decodes at most this many records per read.
constexpr size_t kRecordsPerLookup = 4;

}  // namespace

const NodeRecord* MemNodeVersions::record_of(const core::NodeId& id, const MemEntry& entry) const {
  // The binary search relies on versions ascending by id, the order in which the walk appended
  // them.
  auto at = std::lower_bound(versions.begin(), versions.end(), id,
                             [](const Version& version, const core::NodeId& wanted) { return version.id < wanted; });
  if (at == versions.end() || !(at->id == id) || !at->record || entry.value.is_tombstone()) return nullptr;
  const std::string_view bytes = entry.value.record();
  // Addresses are compared, not contents: a rewrite of the node with equal text elsewhere is
  // another entry and gives null.
  if (at->lsn != entry.lsn || at->data != bytes.data() || at->size != bytes.size()) return nullptr;
  return at->record.get();
}

StorageResult<MemNodeVersions> build_mem_node_versions(const MemMap& map, const Snapshot& snapshot,
                                                       const MemNodeVersions* before) {
  MemNodeVersions out;
  out.label_count = snapshot.label_dict().size();
  if (before != nullptr && before->label_count != out.label_count) before = nullptr;
  size_t known = 0;  // the next of before->versions to compare
  VELKOR_TRY(walk_mem_nodes(map, [&](const core::NodeId& id, const MemEntry& entry) -> StorageResult<void> {
    MemNodeVersions::Version version{id, entry.lsn, nullptr, {}, nullptr, 0};
    // A tombstone is still listed, with a null record, so a reader can tell a deleted node from
    // one the map does not hold.
    if (!entry.value.is_tombstone()) {
      const std::string_view bytes = entry.value.record();
      version.buffer = entry.value.shared_record();
      version.data = bytes.data();
      version.size = bytes.size();
      // Both sides ascend by id, so `known` only moves forward and the build passes over `before`
      // once. With ids 1, 2, 5 before and 1, 5 now, reaching 5 steps past 2.
      if (before != nullptr) {
        while (known < before->versions.size() && before->versions[known].id < id) ++known;
      }
      if (before != nullptr && known < before->versions.size() && before->versions[known].record &&
          same_bytes(before->versions[known], id, entry)) {
        // Both builds now point to the same decoded record, which lives as long as either does.
        version.record = before->versions[known].record;
      } else {
        VELKOR_ASSIGN_OR_RETURN(std::optional<NodeRecord> record, snapshot.decode_mem_node(id, entry));
        if (record) version.record = std::make_shared<const NodeRecord>(std::move(*record));
      }
    }
    out.versions.push_back(std::move(version));
    return {};
  }));
  return out;
}

namespace {

// A build serves a snapshot whose label dictionary holds as many labels as
// the one it was decoded against.
auto same_labels(const Snapshot& snapshot) {
  // The snapshot is captured by reference, so the predicate must not outlive the call it is passed
  // to.
  return [&snapshot](const MemNodeVersions& built) { return built.label_count == snapshot.label_dict().size(); };
}

}  // namespace

StorageResult<std::shared_ptr<const MemNodeVersions>> MemNodeVersionsCache::get(
    const std::shared_ptr<const MemMap>& map, const Snapshot& snapshot) {
  // The most recent build, of any map: what it decoded spares this build
  // the records both maps share.
  std::shared_ptr<const MemNodeVersions> earlier;
  // On a miss `earlier` holds its own reference, so that build stays alive while its records are
  // compared, even if the cache drops it meanwhile.
  if (auto kept = kept_.find(map, {}, same_labels(snapshot), &earlier)) return kept;
  VELKOR_ASSIGN_OR_RETURN(MemNodeVersions built, build_mem_node_versions(*map, snapshot, earlier.get()));
  auto versions = std::make_shared<const MemNodeVersions>(std::move(built));
  // The limit counts node versions, known only once built. An oversized build still goes to the
  // caller, and not keeping it leaves the smaller kept ones in place.
  if (versions->versions.size() > kMostCachedEntries) return versions;
  kept_.keep(map, {}, versions);
  return versions;
}

std::shared_ptr<const MemNodeVersions> MemNodeVersionsCache::peek(const std::shared_ptr<const MemMap>& map,
                                                                   const Snapshot& snapshot) {
  return kept_.find(map, {}, same_labels(snapshot));
}

StorageResult<std::shared_ptr<const MemNodeVersions>> committed_mem_node_versions_for(const Snapshot& snapshot,
                                                                                      size_t lookups) {
  const MemtableView& map = snapshot.view().memtable;
  const auto& cache = snapshot.sst_cache();
  // Without a cache there is nowhere to keep a build, so point reads get none, however many
  // lookups there are.
  if (!map || !cache) return std::shared_ptr<const MemNodeVersions>();
  if (auto kept = cache->mem_node_versions.peek(map, snapshot)) return kept;
  // Five lookups allow a map of up to 20 entries; at 21 the caller decodes for itself. A kept
  // build was already returned above, whatever the lookup count.
  if (map->size() > lookups * kRecordsPerLookup) return std::shared_ptr<const MemNodeVersions>();
  return cache->mem_node_versions.get(map, snapshot);
}

StorageResult<std::shared_ptr<const MemNodeVersions>> committed_mem_node_versions(const Snapshot& snapshot) {
  const MemtableView& map = snapshot.view().memtable;
  if (!map) return std::shared_ptr<const MemNodeVersions>();
  if (const auto& cache = snapshot.sst_cache()) return cache->mem_node_versions.get(map, snapshot);
  // With no cache there is no earlier build to draw on, so every live record is decoded, for this
  // caller alone.
  VELKOR_ASSIGN_OR_RETURN(MemNodeVersions built, build_mem_node_versions(*map, snapshot));
  return std::make_shared<const MemNodeVersions>(std::move(built));
}

}  // namespace velkor::storage
