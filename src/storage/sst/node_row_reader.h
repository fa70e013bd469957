// File: storage/sst/node_row_reader.h
//
// Reads the cells of one row of a node table without decoding its row group:
// for each column only the data page that holds the row is decompressed (the
// page is found through the column's offset index), and within that page the
// values before the row are skipped rather than materialised. The point
// lookup uses it once the row's position is known from the node_id column.
//
// The result is a one-row record batch with every top-level field of the
// file's Arrow schema, so the lookup decodes it exactly as it decodes a batch
// read the ordinary way.
//
// Errors: none are returned. Any failure (a damaged page, a column shape this
// reader does not build, a missing offset index entry) gives nullopt, and the
// caller then reads the row group the ordinary way, which reports the error
// in its usual words. A damaged page that does not hold the row is never
// decoded here, so it does not fail a lookup of another row.
//
// Thread safety: reads `file` through its own page readers; the same file
// reader may serve concurrent calls only if its source allows concurrent
// ReadAt (in-memory buffers and the ranged reader do).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include <arrow/type_fwd.h>

namespace parquet {
class ParquetFileReader;
namespace arrow {
struct SchemaManifest;
}
}  // namespace parquet

namespace velkor::storage {

// `row` is the row's index within row group `group`. With `use_page_index`
// false the offset index is not loaded (it may cost a ranged read) and each
// column is read from its first page.
std::optional<std::shared_ptr<arrow::RecordBatch>> read_single_row(
    parquet::ParquetFileReader& file, const parquet::arrow::SchemaManifest& manifest,
    const std::shared_ptr<arrow::Schema>& schema, int group, int64_t row, bool use_page_index);

}  // namespace velkor::storage
