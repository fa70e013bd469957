// File: storage/read/csr_adjacency.h
//
// CsrAdjacency: every edge of one edge type and direction that a set of
// edge tables hold (those of one manifest version), newest table version per (key, partner), in
// compressed-sparse-row form: the distinct keys ascending, and per key the
// range [offsets[i], offsets[i+1]) of its partners (ascending), their LSNs
// and tombstone flags. Tombstoned edges stay in the block: they
// still hide older memtable versions of the edge. The memtable is never
// part of a block; lookups merge it in.
//
// Immutable once built; shared between the adjacency cache and lookups.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/node_id.h"
#include "storage/read/edge_record.h"

namespace velkor::storage {

struct CsrPartnerRanks;

struct CsrAdjacency {
  std::string edge_type;
  std::vector<core::NodeId> vertices;
  std::vector<uint32_t> offsets;  // vertices.size() + 1 entries, first 0
  std::vector<core::NodeId> partners;
  std::vector<uint64_t> lsns;
  std::vector<uint8_t> tombstones;
  std::string tables;  // the tables it was built from, as its AdjacencyKey names them
  EdgeDirection direction = EdgeDirection::kOut;
  // The relative path of the one table the block holds as it lies (block
  // edge e is table edge e), whose partner-ranks side-car may number it
  // when the numbering is first asked for; empty when the numbering can
  // only be computed.
  std::string ranks_table;
};

struct CsrNeighbors {
  std::span<const core::NodeId> partners;
  std::span<const uint64_t> lsns;
  std::span<const uint8_t> tombstones;
};

// The partners of a block numbered in ascending id order: ranks[e] is the
// position of partners[e] in `distinct`, which holds each partner once,
// ascending. Whole-level reads use it in place of numbering the partners
// they meet; the adjacency cache keeps it with its block.
struct CsrPartnerRanks {
  std::vector<core::NodeId> distinct;
  std::vector<uint32_t> ranks;
};

// The budget charge of a block, counted on the lists' reserved capacities
// (the edge type at its length); of a numbering alike.
uint64_t csr_size_bytes(const CsrAdjacency& block);
uint64_t csr_ranks_size_bytes(const CsrPartnerRanks& ranks);

// The node's ranges, or nothing when the node is not a key of the block.
std::optional<CsrNeighbors> csr_neighbors(const CsrAdjacency& block, const core::NodeId& node);

}  // namespace velkor::storage
