// File: storage/sst/edges/edge_table_check.h
//
// An opened edge table checked against the manifest descriptor that lists
// it, before it answers a read. The table's own checksums prove its bytes
// are whole, not that they are the table the manifest means: another
// table's object under this name (swapped, restored from elsewhere) passes
// them. Its header names the edge type (by hash) and the direction, and its
// fixed tail the counts and the key and LSN ranges, all of which packaging
// copies into the descriptor; any difference means the object is not the
// listed table.
//
// Errors: corrupted {descriptor path, "<what disagrees>"}, naming both
// values, e.g. "edge table edge count 5 differs from the descriptor's 6".
//
// Thread safety: a pure function.
#pragma once

#include "storage/manifest/sst_descriptor.h"
#include "storage/sst/edges/edge_sst_reader.h"
#include "storage/storage_error.h"

namespace velkor::storage {

StorageResult<void> check_edge_table(const SstDescriptor& table, const EdgeSstReader& frame);

}  // namespace velkor::storage
