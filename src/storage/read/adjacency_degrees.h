// File: storage/read/adjacency_degrees.h
//
// How many live partners each node has in one edge type and direction,
// read from the edge table's Keys, Offsets and Partners sections by byte
// ranges (sst/edges/edge_sst_degrees.h) instead of building the adjacency
// block: a count that needs only degrees fetches neither the Lsn section,
// nor the partner-ranks side-car, nor builds the block. The result is kept
// in the byte cache beside the table's head (inside its one budget) under
// "<table path>#edge-degrees" (or "#edge-degrees-decoded").
//
// Answered only when the degrees alone decide every node's live partners:
// exactly one table of that type and direction, no tombstone in it, and no
// edge of the type in the memtable or the staged overlay; nothing
// otherwise (the caller then builds the block). With `decode_partners`
// the partners are decoded too, giving the nodes related to themselves,
// and a table that lists one pair twice is not answered.
//
// Errors: the store's error; corrupted "<edges>" for bytes failing a check.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/node_id.h"
#include "storage/read/edge_record.h"
#include "storage/storage_error.h"

namespace velkor::storage {

class Snapshot;

struct NodeDegrees {
  std::vector<core::NodeId> nodes;  // ascending, each with at least one partner
  std::vector<uint32_t> degrees;
  uint64_t edge_count = 0;
  // With decode_partners: the ordinals (into `nodes`) of the nodes among
  // their own partners.
  std::vector<uint32_t> self_loops;
};

StorageResult<std::optional<NodeDegrees>> read_node_degrees(const Snapshot& snap, std::string_view edge_type,
                                                            EdgeDirection direction, bool decode_partners);

}  // namespace velkor::storage
