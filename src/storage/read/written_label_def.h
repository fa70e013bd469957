// File: storage/read/written_label_def.h
//
// The definition a node table was written with. A table's columns are fixed
// when it is written, while the label's definition in the schema may grow
// later; opening a table with the current definition would refuse every
// table written before the change. So a table is read with its own prop_
// columns, in file order, each typed as the current schema declares it
// when the column's Arrow type agrees with that declaration, and otherwise
// by the column's own Arrow type (Bool, Int32, Int64, Float32, Float64,
// Utf8, LargeUtf8, Binary, Date32, TimestampMicrosUtc, FloatVector from a
// fixed-size float list, Int8Vector from a fixed-size binary of dim + 4).
//
// Errors: corrupted {"<in-memory>", "node SST column {} has no property
// type: {}"} for a prop_ column of any other type, and the Parquet open
// errors ("parquet open: {}"). This is the Arrow adapter of the reads.
#pragma once

#include <memory>

#include <arrow/type_fwd.h>

#include "core/schema.h"
#include "storage/sst/shared_bytes.h"
#include "storage/storage_error.h"

namespace parquet {
class FileMetaData;
}

namespace velkor::storage {

StorageResult<core::LabelDef> written_label_def(const arrow::Schema& file_schema, const core::LabelDef& current);

// The Arrow schema of a node table held whole, or of its parsed metadata.
StorageResult<std::shared_ptr<arrow::Schema>> node_table_arrow_schema(const SharedBytes& bytes);
StorageResult<std::shared_ptr<arrow::Schema>> node_table_arrow_schema(const parquet::FileMetaData& metadata);

}  // namespace velkor::storage
