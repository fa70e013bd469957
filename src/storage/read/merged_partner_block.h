// File: storage/read/merged_partner_block.h
//
// merged_partner_block: the block of one edge type and direction that
// alone decides every node's live partners when the tables' block does
// not: its tombstones dropped and the committed memtable's edges of the
// type merged in, newest version per (key, partner) as the point reads
// keep it (memory's on an equal LSN). Staged edges are not merged: the
// caller refuses a view that holds some of the type.
// Keys left without a live partner are dropped, so every key has one, as
// in a block of tables without tombstones.
//
//   auto block = merged_partner_block(snapshot, edge_type, direction, *tables_block);
//   // every partner in block is a live relationship of the merged view
//
// The block is built once per committed memtable map (by a walk of the
// type's memtable entries and one pass over the tables' block) and kept
// in the adjacency cache under a key of its own (the tables' key and a
// number that names the map), so the cache's budget, eviction and partner
// numbering serve it like any block; the few last maps' keys are
// remembered by the cache (AdjacencyCache::merged_key), each map by a weak
// reference.
//
// The block's `tables` is its cache key's: never that of a tables' block,
// so nothing that matches a block to its tables (row-aligned steps, partner
// ranks side-cars) takes it for one. Events
// "storage::merged_partner_block.build" (timed) and ".reused".
//
// Errors: none of its own; the caller's block is already read.
// Thread safety: reads the snapshot and the shared cache only.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "core/node_id.h"

#include "storage/read/adjacency_cache.h"
#include "storage/read/csr_adjacency.h"
#include "storage/read/edge_record.h"
#include "storage/storage_error.h"

namespace velkor::storage {

class Snapshot;

// `tables_block`: the snapshot's block of the type's tables in `direction`.
StorageResult<SharedCsr> merged_partner_block(const Snapshot& snapshot, std::string_view edge_type,
                                              EdgeDirection direction, const SharedCsr& tables_block);

// The merge itself, for the cache and for tests: `memory` lists the
// memory versions of the type in `direction`'s orientation (key, then
// partner), ascending, one per pair, each with its LSN and whether it is a
// put; a memory version wins over the block's on an equal LSN.
struct MemoryPartner {
  core::NodeId key;
  core::NodeId partner;
  uint64_t lsn = 0;
  bool put = false;
};
CsrAdjacency merge_partner_versions(const CsrAdjacency& block, std::span<const MemoryPartner> memory);

}  // namespace velkor::storage
