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
// The page index is not covered by page checksums, so it is trusted only as
// far as it can be checked: the id search uses the column index only when
// its bounds agree with each other and with the row group's statistics, and
// scans both pages around a gap an id falls in; a planned page must start
// and end at the rows the offset index gives, by the row counts of the data
// page v2 headers before it.
//
// Errors: none are returned. Any failure (a damaged page, a column shape this
// reader does not build, a missing offset index entry, a page index that
// disagrees) gives nullopt or kUnavailable, and the caller then reads the
// row group the ordinary way, which reports the error in its usual words. A
// damaged page that does not hold the row is never decoded here, so it does
// not fail a lookup of another row.
//
// Thread safety: reads `file` through its own page readers; the same file
// reader may serve concurrent calls only if its source allows concurrent
// ReadAt (in-memory buffers and the ranged reader do).
#pragma once

#include <array>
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

// Finds the first row of row group `group` whose 16-byte id column (leaf
// `column`) holds `id`, decoding only the pages whose column-index bounds
// admit it. kUnavailable: no page index, another column shape, or a failure;
// the caller then searches the row group the ordinary way.
enum class IdSearch { kFound, kAbsent, kUnavailable };
struct IdHit {
  int64_t row = 0;                      // within the row group
  std::shared_ptr<arrow::Array> cell;   // the id as a one-row array of `type`
};
IdSearch find_id_in_pages(parquet::ParquetFileReader& file, int group, int column,
                          const std::array<uint8_t, 16>& id,
                          const std::shared_ptr<arrow::DataType>& type, IdHit& hit);

// `row` is the row's index within row group `group`; `manifest` and `schema`
// are those of `file` as the Arrow reader derives them. The top-level field
// `known_field` is not read: `known_cell` (one row, already decoded by the
// caller) stands for it. A file without an offset index is read from each
// column's first page on.
std::optional<std::shared_ptr<arrow::RecordBatch>> read_single_row(
    parquet::ParquetFileReader& file, const parquet::arrow::SchemaManifest& manifest,
    const std::shared_ptr<arrow::Schema>& schema, int group, int64_t row, int known_field,
    const std::shared_ptr<arrow::Array>& known_cell);

}  // namespace velkor::storage
