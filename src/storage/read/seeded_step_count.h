// File: storage/read/seeded_step_count.h
//
// The count of one step from a few given nodes, read from degrees with the
// memtable weighed in, rather than by listing each node's partners:
//
//   MATCH (:Person)-[:KNOWS]->(h:Person {name: $hub}) RETURN count(*)
//
// is the hub's degree in the KNOWS table read inwards when every partner
// that table lists is a live node carrying the partner label. A hub of
// thousands then costs a search of the keys, not thousands of partners
// listed and tested one by one.
//
// The tables' part: the step's one table (no tombstone, no pair listed
// twice) gives each node's degree (adjacency_degrees.h); its partners are
// the keys of the table read the other way, each a live row of the one
// node table (no stray, row_aligned_degrees.h's table_partner_strays) whose
// per-label counts show every row carrying the partner label.
//
// The memtable's part: a memtable node that is such a partner and is now a
// tombstone or lacks the label would take back rows only a listing tells,
// so it refuses; a memtable relationship at a given node whose pair no
// table may hold (either end lists nothing of the type) adds a row when it
// is a put to a live node with the label (partners_present), and a
// tombstone of such a pair hides nothing; a pair a table may hold refuses.
//
// Nothing (the caller lists the partners) when any of that does not hold,
// anything is staged, or the memtable is too large to keep its decoded
// records (mem_node_versions.h), which the label test reads.
//
// Errors: the reads' own (store, side-cars, memtable records).
// Thread safety: reads the snapshot and its caches only.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "core/node_id.h"
#include "storage/read/edge_record.h"
#include "storage/storage_error.h"

namespace velkor::storage {

class Snapshot;

// The rows of the step over `edge_type` taken `direction` from each of
// `sources` (live nodes, in any order, repeats counted each time) to a
// live partner carrying `partner_label` (any live partner when absent).
StorageResult<std::optional<uint64_t>> seeded_step_count(const Snapshot& snapshot,
                                                         std::span<const core::NodeId> sources,
                                                         std::string_view edge_type, EdgeDirection direction,
                                                         std::optional<std::string_view> partner_label);

}  // namespace velkor::storage
