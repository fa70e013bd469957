// File: storage/read/adjacency_for_many.h
//
// The CSR block for a read that asks for the partners of many nodes at
// once (an expansion over a whole scan): when the nodes are at least as
// many as the reads that would have the block built anyway, it is built
// now instead of after that many per-node reads of the edge tables. It is
// handed out only when it alone decides every node's live partners
// (Snapshot::exact_partner_block); otherwise, or for fewer nodes, the
// caller reads each node through Snapshot::sorted_partners.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "storage/read/adjacency_cache.h"
#include "storage/read/edge_record.h"
#include "storage/storage_error.h"

namespace velkor::storage {

class Snapshot;

// The edge tables' bytes of one edge type and direction.
uint64_t edge_table_bytes(const Snapshot& snap, std::string_view edge_type, EdgeDirection direction);

// The block; null when it does not alone decide the partners (the caller
// reads node by node, whatever the number of nodes); nothing when the nodes
// are too few to read it whole.
StorageResult<std::optional<SharedCsr>> adjacency_for_many(const Snapshot& snap, std::string_view edge_type,
                                                           EdgeDirection direction, size_t nodes);

// The block for a read that walks node by node from a few nodes (a
// variable-length walk from one node), which may touch only a small part
// of the graph: the cached block when one is held; otherwise one read
// without it is counted, and the block is built only once such reads add
// up to what building it costs (AdjacencyCache::reads_before_build).
// Nothing: read this node through Snapshot::sorted_partners (by ranges of
// the edge tables) and ask again for the next; null: the block does not
// alone decide the partners, read node by node from now on.
StorageResult<std::optional<SharedCsr>> adjacency_when_due(const Snapshot& snap, std::string_view edge_type,
                                                           EdgeDirection direction);

// About how many nodes the node tables hold under `label` (under any label
// when absent), from their label-index descriptors; nothing when a table
// does not tell. It chooses between reads, it never decides an answer.
std::optional<uint64_t> label_node_estimate(const Snapshot& snap, std::optional<std::string_view> label);

}  // namespace velkor::storage
