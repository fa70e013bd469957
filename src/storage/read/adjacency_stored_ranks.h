// File: storage/read/adjacency_stored_ranks.h
//
// read_stored_ranks: the partner numbering of a block built from one edge
// table whose edges it holds as they lie (block.ranks_table set), read
// from that table's partner-ranks side-car
// (sst/edges/partner_ranks_file.h) instead of computed. Asked for only
// when the numbering is first wanted (AdjacencyCache::partner_ranks), so
// that building a block never costs the side-car. The side-car is used
// only when it is whole (checksum, counts, ascending ids) and numbers
// exactly the block's partners: every rank names the partner of its edge
// and every listed id is some edge's partner (checked on the scan
// threads). Missing, damaged or not matching, it is ignored and the
// caller computes the numbering.
//
// Events: "adjacency.partner_ranks_read" when the numbering is used,
// "adjacency.partner_ranks_ignored" when a side-car was found but not used.
//
// Thread safety: reads `snap` and `block` only.
#pragma once

#include <optional>

#include "storage/read/csr_adjacency.h"

namespace velkor::storage {

class Snapshot;

// The numbering the side-car of block.ranks_table holds when it numbers
// exactly the block's partners.
std::optional<CsrPartnerRanks> read_stored_ranks(const Snapshot& snap, const CsrAdjacency& block);

}  // namespace velkor::storage
