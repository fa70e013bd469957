// File: storage/sst/node_row_cells.h
//
// The pieces of the single-row read (node_row_reader.h) that the paged
// lookup (node_page_lookup.h) shares: finding an id in one decoded node_id
// page, choosing node_id pages by their column-index bounds, and decoding
// one row's cell from a column reader positioned at the start of the page
// that holds it.
//
// Errors: none are returned; nullopt (or null) means "cannot answer here",
// and Parquet C++ exceptions may pass through to the caller, which catches
// them and falls back to the whole-row-group read.
//
// Thread safety: stateless; each call uses only its arguments.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <arrow/type_fwd.h>

namespace parquet {
class ColumnReader;
class Statistics;
struct PageLocation;
namespace arrow {
struct SchemaField;
}
}  // namespace parquet

namespace velkor::storage {

// The page row of the first value equal to `id` among the `rows` rows of
// a 16-byte id column's page.
std::optional<int64_t> scan_id_page(parquet::ColumnReader& reader, int64_t rows, const std::array<uint8_t, 16>& id);

// The id pages to scan for `id` (see node_row_reader.cc); nullopt when the
// column index does not agree with itself or the row group's statistics.
std::optional<std::vector<size_t>> candidate_id_pages(const parquet::Statistics* stats,
                                                      const std::vector<parquet::PageLocation>& pages,
                                                      const std::vector<std::string>& mins,
                                                      const std::vector<std::string>& maxes,
                                                      const std::vector<bool>& nulls, int64_t group_rows,
                                                      const std::array<uint8_t, 16>& id);

// How `id` orders against a node_id statistics bound, which may be
// truncated or padded: a shorter bound that is a prefix of the id sorts
// before it.
int compare_to_bound(const std::array<uint8_t, 16>& id, const std::string& bound);

// Its two halves, for callers that check the index once and keep it: the
// column index agrees with itself and with the group's encoded bounds; and
// the pages whose bounds admit `id` (or the two around the gap it falls in).
bool id_page_index_agrees(const std::string& group_min, const std::string& group_max,
                          const std::vector<parquet::PageLocation>& pages, const std::vector<std::string>& mins,
                          const std::vector<std::string>& maxes, const std::vector<bool>& nulls, int64_t group_rows);
std::vector<size_t> id_pages_admitting(const std::vector<std::string>& mins, const std::vector<std::string>& maxes,
                                       const std::array<uint8_t, 16>& id);

// `id` as a one-row array of `type`; null on failure.
// Where single-row cells are allocated: the system allocator, whose freed
// memory the process keeps for the next lookup. Arrow's default pool hands
// idle segments back to the system shortly after use, so the first lookup
// after a pause would fault a fresh one in.
arrow::MemoryPool* row_cell_pool();

std::shared_ptr<arrow::Array> id_cell(const std::shared_ptr<arrow::DataType>& type, const std::array<uint8_t, 16>& id);

// The one leaf a top-level field reads from: itself, or the item of a list;
// -1 for other shapes (structs, nested lists), which are not read by page.
int leaf_column_of(const parquet::arrow::SchemaField& field);

// The cell of the row `rows_before` rows into the page `reader` starts at,
// as a one-row array of the field's type.
std::optional<std::shared_ptr<arrow::Array>> read_column_cell(parquet::ColumnReader& reader, int64_t rows_before,
                                                              const parquet::arrow::SchemaField& field);

}  // namespace velkor::storage
