// File: storage/read/matched_edge_count.h
//
// The number of edges a pattern ()-[:T]->() matches: the live edges of the
// types whose source and destination are both live nodes (of any label).
// An edge may outlive its endpoint (the API stages an edge whatever its
// ends, and a node tombstone leaves its edges stored); a pattern never
// matches such an edge, since it binds both ends to nodes. Stored-edge
// reads (count_edge_type, scan_edge_type_edges, out_edges) keep every
// stored edge.
//
// Errors: the reads' own.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "storage/storage_error.h"

namespace velkor::storage {

class Snapshot;

// Summed over `types`, each edge once per type it is listed under.
StorageResult<uint64_t> count_edges_between_live_nodes(const Snapshot& snap, std::span<const std::string> types);

}  // namespace velkor::storage
