// File: storage/read/partner_ranged_batch.h
//
// The partners of a batch of nodes read by byte ranges of the one edge
// table of their type and direction, for an expansion from a few thousand
// nodes of a large table: the adjacency block would decode every edge of
// the table (and hold them) to answer for a small part of its keys. The
// batch costs two rounds of coalesced reads, whatever its size: the fence
// windows of Keys and Offsets that hold the nodes, then their partner
// blocks (edge_sst_ranged.h).
//
// Served only when that table alone decides every node's partners, as the
// block it replaces would: no edge of the type in the memtable or the
// staged overlay, one table, large enough for ranged reads, with a fence
// index and no tombstone; and when the nodes are few beside the table's
// keys and no block of the table is cached already. Otherwise nothing: the
// caller takes the block or reads node by node.
//
//   auto read = ranged_partners_of_batch(snap, "KNOWS", EdgeDirection::kOut, ascending_ids);
//   if (read.ok() && *read) ... (*read)->partners_of(k) ...   // of ascending_ids[k], ascending
//
// Errors: the store's error; corrupted "<edges>" for bytes that fail a
// check (edge_sst_ranged.h).
// Thread safety: as the snapshot's reads.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/node_id.h"
#include "storage/read/edge_record.h"
#include "storage/storage_error.h"

namespace velkor::storage {

class Snapshot;

struct BatchPartners {
  std::vector<uint64_t> starts;         // per asked node, then the end: into partners
  std::vector<core::NodeId> partners;  // each node's ascending
  std::span<const core::NodeId> partners_of(size_t k) const {
    return std::span<const core::NodeId>(partners).subspan(starts[k], starts[k + 1] - starts[k]);
  }
};

// A batch is read by ranges when its nodes are at most 1/kKeysPerBatchNode
// of the table's keys.
inline constexpr uint64_t kKeysPerBatchNode = 8;

// Whether an expansion from `nodes` sources should read their partners in
// batches by ranges rather than build the block: batches of that many are
// served (the checks above, on the table's head alone), and either so few
// nodes would have no block built (adjacency_for_many) or the expansion is
// among the first kRangedExpansionsBeforeBlock over the table without a
// block (counted in the adjacency cache): a statement run once reads what
// its sources need, statements that keep coming build the block once.
inline constexpr uint64_t kRangedExpansionsBeforeBlock = 1;
StorageResult<bool> ranged_expansion_due(const Snapshot& snap, std::string_view edge_type, EdgeDirection direction,
                                         size_t nodes);

// `ascending`: distinct ids in ascending order.
StorageResult<std::optional<BatchPartners>> ranged_partners_of_batch(const Snapshot& snap, std::string_view edge_type,
                                                                     EdgeDirection direction,
                                                                     std::span<const core::NodeId> ascending);

}  // namespace velkor::storage
