// File: storage/sst/node_batch.h
//
// build_node_batch: the single Arrow record batch of all rows of a node
// table, in the layout of node_sst_schema. Live rows decode their JSON
// record once; declared properties go to their typed column (no widening:
// a value of another kind is refused), undeclared ones to __overflow_json.
//
// Errors: the storage Json case for an undecodable record; invariant
// violations for values that do not fit their column (texts in the .cc)
// and for Arrow failures ("node batch build: {}").
// Pure; the rows' record bytes are read, not copied.
#pragma once

#include <memory>
#include <span>

#include <arrow/type_fwd.h>

#include "core/schema.h"
#include "core/write_record.h"
#include "storage/sst/node_sst_record.h"
#include "storage/storage_error.h"

namespace velkor::storage {

// `decoded`, when not empty, holds one entry per row: the row's record
// already decoded (null for a tombstone), so that a caller that needs the
// decoded records too decodes each one once.
StorageResult<std::shared_ptr<arrow::RecordBatch>> build_node_batch(
    const std::shared_ptr<arrow::Schema>& schema, std::span<const core::PropertyDefRepr> properties,
    std::span<const NodeSstRecord> rows, std::span<const core::NodeWriteRecord* const> decoded = {});

}  // namespace velkor::storage
