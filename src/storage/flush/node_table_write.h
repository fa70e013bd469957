// File: storage/flush/node_table_write.h
//
// write_node_table: the Parquet node table of a flush, written a row group
// (kNodeRowGroupRows rows) at a time under the empty label definition.
// Each record is decoded once, for the table and for what `gather` takes
// from it.
//
// With helpers, the rows are decoded and turned into columns in pieces of
// kNodeWriteBatchRows rows on up to that many threads started for the
// call, at most two row groups ahead of this thread, which joins a row
// group's pieces and writes it; the gather takes the pieces in row order
// on the thread that decoded each, before that thread's next piece (the
// piece's statistics and side-car keys are taken on that thread before its
// turn, NodeTableGather::observe_run; the thread that gathers the last
// piece then orders the side-cars' keys, NodeTableGather::order_keys). The
// table's bytes and what `gather` holds depend only on the rows, whatever
// the number of threads. Without helpers (or when no thread can be
// started) this thread does every step itself.
//
// Errors: the first failure in row order: a piece's (Json for an
// undecodable record, the column builder's) or the writer's.
#pragma once

#include <cstddef>
#include <span>

#include "storage/flush/node_table_flush.h"
#include "storage/sst/node_sst_record.h"
#include "storage/sst/node_sst_writer.h"

namespace velkor::storage {

// Threads a flush gives its node table besides its own (fewer when its
// pool is smaller). What the helpers allocate comes from per-thread heaps
// of the C library and of Arrow's allocator, which keep what is freed: so
// the lists the gather grows for the whole table are sized once from the
// row count (NodeTableGather::expect_rows) rather than regrown on helpers.
// Five: with three, the node table of a 1M-node, 5M-edge flush ended after
// the edge tables encoded beside it, its decoding the longest path.
inline constexpr size_t kNodeTableHelpers = 5;

StorageResult<EncodedNodeSst> write_node_table(std::span<const NodeSstRecord> rows, NodeTableGather& gather,
                                               size_t helpers);

}  // namespace velkor::storage
