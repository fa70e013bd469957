// File: storage/read/kept_label_scans.h
//
// Kept label scans: a label scan without tests over a merged view (the
// committed memtable holds versions, or several node tables hold nodes)
// merges every version by id, several times the work of one table's
// rows. Its result serves every later statement over the same tables and
// commit as it is, so it is kept in the adjacency cache as a derived value
// under the label, the asked properties, the manifest's tables and the
// committed memtable map (memory_view_name.h), and later scans take a copy
// of it (event "storage::scan_label_projected.kept"), with the shared
// index of its ids (scan_id_index.h) made at most once.
//
//   if (auto key = kept_scan_key(snapshot, "Person", names)) {
//     if (auto kept = find_kept_scan(snapshot, *key)) return std::move(*kept);
//     ... scan ...
//     keep_scan(snapshot, *key, nodes);
//   }
//
// Nothing is kept where the snapshot has no adjacency cache, reads staged
// writes, or reads one node table and no memtable version (the plain scan
// costs no more than the copy), nor with switch VELKOR_KEPT_SCANS=0.
//
// Thread safety: as the snapshot's reads; a kept value is immutable but
// for its id index, which is made once (ScanIdIndex).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "storage/read/adjacency_cache.h"
#include "storage/read/label_projected_scan.h"

namespace velkor::storage {

class Snapshot;

// The key a scan of `label` (none: every node) asking `properties` is kept
// under, or nothing where it is not kept.
std::optional<AdjacencyKey> kept_scan_key(const Snapshot& snapshot, std::optional<std::string_view> label,
                                          std::span<const std::string> properties);

// A copy of the scan kept under `key`, if one is.
std::optional<ProjectedNodes> find_kept_scan(const Snapshot& snapshot, const AdjacencyKey& key);

// Gives `nodes` an id index and keeps a copy of it, index shared, under
// `key`, charged its vectors, the index and `held_beside`: what its holders
// keep alive for it alone (memory records decoded for the scan).
void keep_scan(const Snapshot& snapshot, const AdjacencyKey& key, ProjectedNodes& nodes, uint64_t held_beside);

}  // namespace velkor::storage
