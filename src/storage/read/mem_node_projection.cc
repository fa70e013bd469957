/*
 * Decides whether a snapshot's memtable is read by decoding only a wanted label and properties,
 * and does that read. One walk of the map first copies ids and LSNs into fixed-size parts and
 * notes where each entry lies. The parts are then decoded through spread_reads, each filling its
 * own held flags and records. The walk has to finish before decoding starts, since a part finds
 * its entries by position in the one shared list.
 */
#include "storage/read/mem_node_projection.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "core/switches.h"
#include "storage/read/mem_node_versions.h"
#include "storage/read/mem_node_walk.h"
#include "storage/read/read_deadline.h"
#include "storage/read/spread_reads.h"
#include "storage/read/snapshot.h"
#include "storage/read/sst_cache.h"

namespace velkor::storage {

bool project_committed_memory(const Snapshot& snapshot) {
  constexpr const char* kSwitch = "VELKOR_MEMTABLE_PROJECTED_READS";
  const MemtableView& map = snapshot.view().memtable;
  if (!map || !core::switch_on(kSwitch)) return false;
  if (core::switch_forced(kSwitch)) return true;
  // A map the shared build keeps is decoded once for every statement.
  if (map->size() <= MemNodeVersionsCache::kMostCachedEntries) return false;
  // A kept build can exist even past the size test, because the cache limits itself by node
  // versions and not by map->size(); reading it beats decoding again.
  const auto& cache = snapshot.sst_cache();
  return !cache || cache->mem_node_versions.peek(map, snapshot) == nullptr;
}

// Both arguments are held by reference and must outlive the projector.
MemNodeProjector::MemNodeProjector(const Snapshot& snapshot, const MemoryProjection& projection)
    : snapshot_(snapshot), projection_(projection) {
  if (!projection.label) return;
  const std::vector<std::string>& names = snapshot.label_dict().names();
  is_label_.resize(names.size());
  // Names are compared once here so that project() only indexes by label id: names {P, Q} with
  // label Q give {0, 1}.
  for (size_t i = 0; i < names.size(); ++i) is_label_[i] = names[i] == *projection.label ? 1 : 0;
}

StorageResult<bool> MemNodeProjector::project(const core::NodeId& id, const MemEntry& entry, NodeRecord& out) {
  if (entry.value.is_tombstone()) return false;
  auto decoded = core::decode_node_json_projected(entry.value.record(), projection_.properties, scratch_);
  if (!decoded.ok()) return core::Err(StorageError::undecodable_node(id, std::move(decoded).error()));
  if (projection_.label) {
    bool carries = false;
    // An id past the table counts as not carrying the label, which keeps the index in range.
    for (uint32_t label : scratch_.labels) carries = carries || (label < is_label_.size() && is_label_[label] != 0);
    if (!carries) return false;
  }
  out.id = id;
  out.lsn = entry.lsn;
  out.schema_version = scratch_.schema_version;
  out.properties = std::move(scratch_.properties);
  out.labels.clear();
  if (projection_.labels) out.labels = snapshot_.label_names(scratch_.labels);
  return true;
}

StorageResult<ProjectedMemNodes> project_committed_nodes(const Snapshot& snapshot,
                                                         const MemoryProjection& projection) {
  // Entries per part: enough to outweigh handing a part to a thread.
  constexpr size_t kPartEntries = 16384;
  ProjectedMemNodes out;
  const MemtableView& map = snapshot.view().memtable;
  if (!map) return out;
  // The entries stay where the snapshot's map holds them.
  std::vector<const MemEntry*> entries;
  VELKOR_TRY(walk_mem_nodes(*map, [&](const core::NodeId& id, const MemEntry& entry) -> StorageResult<void> {
    // Only the last part may be short, which the index arithmetic below relies on: 40000 entries
    // give parts of 16384, 16384 and 7232, and entry 5 of part 2 is entries[32773].
    if (out.parts.empty() || out.parts.back().ids.size() == kPartEntries) out.parts.emplace_back();
    out.parts.back().ids.push_back(id);
    out.parts.back().lsns.push_back(entry.lsn);
    entries.push_back(&entry);
    return {};
  }));
  const bool reads_nothing = projection.properties.empty() && !projection.labels;
  // One slot per part, so parts decoded at the same time never write to the same one.
  std::vector<std::optional<StorageError>> failed(out.parts.size());
  spread_reads(snapshot, out.parts.size(), [&](size_t p) {
    ProjectedMemNodes::Part& part = out.parts[p];
    // Each part needs its own projector, as project() overwrites the scratch record.
    MemNodeProjector projector(snapshot, projection);
    part.held.assign(part.ids.size(), 0);
    NodeRecord record;
    for (size_t i = 0; i < part.ids.size(); ++i) {
      if (i % 1024 == 1023) {
        if (auto deadline = check_read_deadline(); !deadline.ok()) {
          failed[p] = std::move(deadline).error();
          return;
        }
      }
      auto held = projector.project(part.ids[i], *entries[p * kPartEntries + i], record);
      if (!held.ok()) {
        failed[p] = std::move(held).error();
        return;
      }
      if (!held.value()) continue;
      // Records skip the entries not held, so they don't line up with ids: held {1, 0, 1} puts the
      // record of ids[2] at records[1].
      part.held[i] = 1;
      if (!reads_nothing) part.records.push_back(std::move(record));
      record = NodeRecord();
    }
  });
  // The error of the lowest-numbered failed part is returned, whichever failed first, and no
  // partial result is.
  for (std::optional<StorageError>& error : failed) {
    if (error) return core::Err(std::move(*error));
  }
  return out;
}

}  // namespace velkor::storage
