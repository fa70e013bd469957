// File: storage/read/node_count.h
//
// count_all_nodes: how many nodes scan_all_nodes(projection, predicates)
// returns, without building a record per node. Every live node counts once
// whatever labels it carries (none included): per id the newest version
// wins across the memtable view, staged writes and every node table (the
// same last-writer-wins merge and tie order as the scan), and it counts
// when it is no tombstone and passes every predicate. Labels play no part,
// so the node tables are read through their cached engine rows (ids, LSNs,
// tombstones) and the predicates' property columns (node_scan_columns.h).
//
//   auto n = count_all_nodes(snapshot, {});   // MATCH (n) RETURN count(*)
//
// With nothing in memory, no predicate and node tables whose key ranges do
// not overlap, each table row is the only version of its node and the
// count is the manifest's live row counts, reading no table. With memory
// but disjoint tables only the tables holding an id of memory are read
// with their ids; overlapping tables are merged by id.
//
// Errors: the StorageError values of the scan's table reads; a count is
// never returned after a failure.
#pragma once

#include <cstdint>
#include <span>

#include "storage/sst/property_predicate.h"
#include "storage/storage_error.h"

namespace velkor::storage {

class Snapshot;

StorageResult<uint64_t> count_all_nodes(const Snapshot& snapshot, std::span<const PropertyPredicate> predicates);

}  // namespace velkor::storage
