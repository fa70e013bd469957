// File: storage/read/adjacency_stored_ranks.h
//
// attach_stored_ranks: the partner numbering of a block built from one edge
// table whose edges it holds as they lie (block edge e is table edge e),
// read from that table's partner-ranks side-car
// (sst/edges/partner_ranks_file.h) instead of computed. The side-car is
// used only when it is whole (checksum, counts, ascending ids) and
// numbers exactly the block's partners: every rank names the partner of
// its edge and every listed id is some edge's partner (checked on the
// scan threads). Missing, damaged or not matching, it is ignored and the
// numbering is computed on first use as before.
//
// Events: "adjacency.partner_ranks_read" when the numbering is kept,
// "adjacency.partner_ranks_ignored" when a side-car was found but not used.
//
// Thread safety: reads `snap` only; `block` is the caller's until shared.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "storage/read/csr_adjacency.h"

namespace velkor::storage {

class Snapshot;

// The side-car's bytes beside the table at `table_relative_path`; none
// when it cannot be read.
std::optional<std::string> fetch_stored_ranks(const Snapshot& snap, std::string_view table_relative_path);

// Keeps the numbering `sidecar` (fetch_stored_ranks) holds with `block`
// when it numbers exactly the block's partners.
void attach_stored_ranks(const Snapshot& snap, const std::optional<std::string>& sidecar, CsrAdjacency& block);

}  // namespace velkor::storage
