// File: storage/read/adjacency_builder.h
//
// build_adjacency: the CSR block of one edge type and direction over every
// table of that type and direction in a snapshot's manifest (no Bloom
// probe, no key range), newest table version per (key, partner); on equal
// LSNs the table the index lists first keeps its version. The block's
// `tables` is adjacency_tables of the same snapshot. Tables are read
// through the snapshot's byte cache without a deadline check; parsed
// tables are not memoised.
//
// Errors: the fetch and table errors; invariant "adjacency block of {}
// edges exceeds 32-bit offsets" when the block cannot be addressed.
#pragma once

#include <string>
#include <string_view>

#include "storage/read/csr_adjacency.h"
#include "storage/storage_error.h"

namespace velkor::storage {

class Snapshot;

// What a block of `edge_type` and `direction` is built from in `snap`: the
// relative paths of those tables in index order, each followed by a
// newline ("" when there is none). Equal texts build equal blocks.
std::string adjacency_tables(const Snapshot& snap, std::string_view edge_type, EdgeDirection direction);

StorageResult<CsrAdjacency> build_adjacency(const Snapshot& snap, std::string_view edge_type,
                                            EdgeDirection direction);

}  // namespace velkor::storage
