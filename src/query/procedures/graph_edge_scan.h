// File: query/procedures/graph_edge_scan.h
//
// scan_edge_type_weights: every live edge of one edge type as (source,
// target, weight), ordered by (source, target) ascending: the same edges,
// in the same order, that Snapshot::scan_edge_type_edges returns, without
// building a record or a property map per edge. Versions merge as there:
// per (source, target) the greatest LSN wins, equal LSNs keep the version
// met first (memtable, staged writes, then the forward tables in manifest
// order), a tombstone hides the pair. The weight is that of
// graph_load.h's edge_weight; a table without property streams gives 1.0
// without decoding anything.
//
// When no table edge of the type carries a property (so every table
// weight is 1.0) and the session has an adjacency cache, the tables are
// read through the cached CSR block of those tables, which later
// calls reuse; with no memtable edge of the type the block is passed on
// as it is. Otherwise, when one source alone holds the type's edges in
// order, they are passed on as read, and else the versions are sorted and
// merged.
//
// Errors: the storage errors of the reads (the read deadline included).
#pragma once

#include <functional>
#include <span>
#include <string_view>

#include "core/node_id.h"
#include "storage/storage_error.h"

namespace velkor::storage {
class Snapshot;
}

namespace velkor::query::procedures {

// The live edges of one source, targets ascending; `weights` is empty
// when every weight is 1.0.
using EdgeSink = std::function<void(const core::NodeId& src, std::span<const core::NodeId> dsts,
                                    std::span<const double> weights)>;

// Calls `sink` once per source, sources ascending; returns the edge count.
storage::StorageResult<uint64_t> scan_edge_type_weights(const storage::Snapshot& snapshot, std::string_view edge_type,
                                                        const EdgeSink& sink);

}  // namespace velkor::query::procedures
