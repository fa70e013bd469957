// File: storage/read/stored_versions.h
//
// lookup_stored_nodes: the nodes of `ids` under `label` as the node tables
// alone hold them, as if nothing were in memory (memtable or staged
// writes): per id the newest table version, or nothing when that version
// is a tombstone, lacks the label, or no table holds the id. A count that
// corrects the tables' own per-label or per-value counts for a few memory
// ids reads what those ids' stored versions contributed this way, by point
// reads (page by page in a large table) instead of the tables' id columns.
//
// The lookups run on a snapshot of the same manifest version without the
// memory view and without the node cache (whose entries answer for the
// memory view too); the byte cache is shared, so pages read stay cached.
//
// Errors: the StorageError values of Snapshot::batch_lookup_nodes.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/node_id.h"
#include "storage/read/node_record.h"
#include "storage/storage_error.h"

namespace velkor::storage {

class Snapshot;

StorageResult<std::vector<std::optional<NodeRecord>>> lookup_stored_nodes(const Snapshot& snapshot,
                                                                          std::string_view label,
                                                                          std::span<const core::NodeId> ids);

}  // namespace velkor::storage
