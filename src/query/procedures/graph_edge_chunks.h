// File: query/procedures/graph_edge_chunks.h
//
// read_edge_type_chunks: the live edges of one edge type, as
// scan_edge_type_weights (graph_edge_scan.h) gives them (sources
// ascending, each source's targets ascending, one version per pair), read
// into EdgeChunks (graph/edge_chunks.h) with their ends numbered by
// `positions` (kUnknownPos, listed, where it holds no such id). No record
// or property map is made per edge unless a table carries properties.
//
// How the edges are read:
//   - the type has memtable or staged edges: the versions are merged one
//     by one (scan_edge_type_weights) into one chunk;
//   - else, when the session's adjacency cache holds the type's CSR block
//     and no table carries properties, or there are several tables
//     without properties (the block is built and kept): the block's
//     vertices in ranges, on the scan threads;
//   - else, one table: its keys in ranges, on the scan threads, straight
//     from its Partners section in the table's own order (a table whose
//     order is broken is merged one by one instead);
//   - else (several tables, some with properties): merged one by one.
//
// Errors: the storage errors of the reads (the read deadline included).
#pragma once

#include <string_view>
#include <vector>

#include "graph/edge_chunks.h"
#include "storage/storage_error.h"

namespace velkor::storage {
class Snapshot;
}

namespace velkor::query::procedures {

storage::StorageResult<std::vector<graph::EdgeChunk>> read_edge_type_chunks(const storage::Snapshot& snapshot,
                                                                            std::string_view edge_type,
                                                                            bool memtable_has_type,
                                                                            const graph::PositionMap& positions);

// Runs task(i) for i < count on the snapshot's kept scan threads (or
// threads of its own), each task under the calling thread's read deadline
// and cancellation flag.
void run_on_scan_threads(const storage::Snapshot& snapshot, size_t count, const std::function<void(size_t)>& task);

}  // namespace velkor::query::procedures
