// File: storage/read/edges_lsn_omitted.h
//
// The edges of one node and type exactly as Snapshot::edge_lookup_via_sst
// gives them (type, ends, properties, ascending partner order), for callers
// that never show an edge's LSN, such as a query's relationship values.
// Every record's lsn is 0.
//
// Why: a key's LSNs and property values sit at its edge ordinals, which
// only opening a table whole (fetching it and walking every partner block)
// tells. Without the LSNs, a large table that holds no property stream and
// no tombstone is read by byte ranges instead (partner_ranged_read.h): its
// edges are live, carry no properties, and have LSNs somewhere in the
// table's range. The memtable view and every other table are read with
// their exact LSNs as edge_lookup_via_sst reads them, and a partner's
// versions are ordered by those ranges. Where a range cannot order two
// versions that would give different answers, the whole read falls back
// to edge_lookup_via_sst.
//
//   auto edges = edges_lsn_omitted(snap, node, "KNOWS", EdgeDirection::kOut);
//
// Errors: those of edge_lookup_via_sst and of the ranged reads.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/node_id.h"
#include "storage/read/edge_record.h"
#include "storage/storage_error.h"

namespace velkor::storage {

class Snapshot;

StorageResult<std::vector<EdgeRecord>> edges_lsn_omitted(const Snapshot& snap, const core::NodeId& node,
                                                         std::string_view edge_type, EdgeDirection direction);

// Direction code 0 out, 1 in, anything else both: the outgoing edges, then
// the incoming ones without a self-loop (already listed), as
// Snapshot::expand_neighbors lists them.
StorageResult<std::vector<EdgeRecord>> expand_edges_lsn_omitted(const Snapshot& snap, const core::NodeId& node,
                                                                std::string_view edge_type, uint8_t direction);

}  // namespace velkor::storage
