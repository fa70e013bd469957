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
// on the thread that decoded each, before that thread's next piece. The
// table's bytes and what `gather` holds depend only on the rows, whatever
// the number of threads. Without helpers (or when no thread can be
// started) this thread does every step itself.
//
// Errors: the first failure in row order: a piece's (Json for an
// undecodable record, the column builder's) or the writer's.
#pragma once

#include <cstddef>
#include <functional>
#include <span>

#include "storage/flush/node_table_flush.h"
#include "storage/sst/node_sst_record.h"
#include "storage/sst/node_sst_writer.h"

namespace velkor::storage {

// Threads a flush gives its node table besides its own: enough for the
// writing thread to be the bottleneck, while the edge tables' encoding
// keeps the pool's threads.
inline constexpr size_t kNodeTableHelpers = 3;

// `before_finish`, when set, runs once every row is written, before the
// file is finished (its bytes taken whole).
StorageResult<EncodedNodeSst> write_node_table(std::span<const NodeSstRecord> rows, NodeTableGather& gather,
                                               size_t helpers, const std::function<void()>& before_finish = {});

}  // namespace velkor::storage
