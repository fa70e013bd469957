// File: storage/sst/node_page_lookup.h
//
// The point lookup of a node table page by page: the table's page index
// (offset index of every column, column index of node_id) is parsed once
// and kept by the caller; a lookup then picks the node_id page whose bounds
// admit the id, finds the row in it, and reads every other column from the
// single page that holds that row (with the column's dictionary page). So
// a lookup fetches and decompresses a few small pages instead of a whole
// row group, whether the table is held whole or read by ranges.
//
//   auto span = node_page_index_span(*metadata);        // one ranged get
//   auto index = parse_node_page_index(metadata, bytes_of_span, span->first);
//   auto row = find_node_by_pages(*index, {fetch, kept, keep}, properties, id, dict, label);
//   if (!row) ... read the row groups whole as before ...
//
// The page index is not covered by page checksums, so it is used only when
// it lines up: every column's pages are contiguous and fill its chunk, start
// at row 0 and ascend, and all flat columns cut pages at the same rows (the
// writer cuts a page after each write batch); each page read must hold the
// row count the index gives by its own header. Pages themselves are
// CRC-verified as they are decompressed.
//
// Errors: find_node_by_pages returns nullopt whenever it cannot answer (no
// usable index, a failed fetch, a page that does not decode, a column
// shape it does not read); the caller then reads the row groups whole,
// which reports errors in its usual words. A present result carries the
// row's decoding errors, as the whole-group read would.
//
// Thread safety: DecodedNodePage is immutable, and so is NodePageIndex but
// for its row groups' pages, each parsed once by the first lookup that
// needs them (under a once-flag of the group); the functions may run
// concurrently. The source's functions must be safe to
// call from the calling thread; none is called while a lock of this
// library is held, so a cache behind them may fetch and decode outside its
// own locks.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <arrow/type_fwd.h>

#include "core/schema.h"
#include "storage/sst/node_sst_reader.h"
#include "storage/storage_error.h"

namespace arrow {
class Buffer;
}
namespace parquet {
class FileMetaData;
}

namespace velkor::storage {

// The parsed page index of one table, with the Arrow schema the row is
// built in; opaque here so that Parquet's headers stay in this library.
struct NodePageIndex;

// An index that marks a table as not readable by pages.
std::shared_ptr<const NodePageIndex> unusable_node_page_index();
bool node_page_index_usable(const NodePageIndex& index);

// Bytes [start, end) of the table object; null when they cannot be had.
using NodePageFetch = std::function<std::shared_ptr<arrow::Buffer>(uint64_t start, uint64_t end)>;

// One page decompressed and CRC-verified, ready to be decoded again by
// later lookups; opaque outside this library.
struct DecodedNodePage;
uint64_t decoded_node_page_weight(const DecodedNodePage& page);

// Where pages come from: `fetch` for their bytes, and optionally a cache of
// decoded pages by their offset in the object (`kept` answers, `keep`
// offers a page just decoded; both may be empty).
struct NodePageSource {
  NodePageFetch fetch;
  std::function<std::shared_ptr<const DecodedNodePage>(uint64_t offset)> kept;
  std::function<void(uint64_t offset, std::shared_ptr<const DecodedNodePage> page)> keep;
};

// The Arrow reading of a table's stored schema (Parquet's schema manifest
// and the Arrow schema the reader derives from it), made once for both the
// table's checks and its page index: each reading decodes the stored
// schema again. Null when the schema does not read.
struct NodeTableArrowLayout;
std::shared_ptr<const NodeTableArrowLayout> node_table_arrow_layout(const parquet::FileMetaData& metadata);
std::shared_ptr<arrow::Schema> node_table_layout_schema(const NodeTableArrowLayout& layout);

// Where the page index lies ([start, end)): the span of every column's
// offset index and of the node_id column index; nullopt when any is missing.
std::optional<std::pair<uint64_t, uint64_t>> node_page_index_span(const parquet::FileMetaData& metadata);

// The index parsed from `span` (the bytes of node_page_index_span, which
// start at `span_start`); null when it is missing, damaged or does not
// line up.
// `layout`, when given, is the table's (node_table_arrow_layout).
std::shared_ptr<const NodePageIndex> parse_node_page_index(std::shared_ptr<parquet::FileMetaData> metadata,
                                                           const arrow::Buffer& span, uint64_t span_start,
                                                           std::shared_ptr<const NodeTableArrowLayout> layout = nullptr);

// Both steps through `fetch`; null as above or when the fetch fails.
std::shared_ptr<const NodePageIndex> load_node_page_index(std::shared_ptr<parquet::FileMetaData> metadata,
                                                          const NodePageFetch& fetch,
                                                          std::shared_ptr<const NodeTableArrowLayout> layout = nullptr);

// Reads every row group's pages out of the index now rather than at the
// first lookup that needs each (a table read ahead of its first lookups).
void parse_node_page_groups(const NodePageIndex& index);

// Decodes the dictionary pages of every row group into the source's cache
// (its `keep`), first group first, until `budget` decoded bytes: a
// lookup's first visit to a group then reads only its data pages. Pages
// that cannot be had are left for the lookups.
void read_node_page_dictionaries(const NodePageIndex& index, const NodePageSource& source, uint64_t budget);

// Without `read_lsn` the lsn column is not read: the row's state carries
// LSN 0 instead, for a caller that neither shows nor orders by it.
std::optional<StorageResult<NodeRowState>> find_node_by_pages(const NodePageIndex& index, const NodePageSource& source,
                                                              std::span<const core::PropertyDefRepr> properties,
                                                              const IdBytes& id, LabelNames dictionary,
                                                              std::string_view label_name, bool read_lsn = true);

// The row number within the table (rows counted across row groups, as the
// typed-columns side-car counts them) of the row holding `id`, found by the
// node_id pages alone; -1 when the table holds no row of it; nullopt when
// the index cannot answer.
std::optional<int64_t> find_node_row_by_pages(const NodePageIndex& index, const NodePageSource& source,
                                              const IdBytes& id);

}  // namespace velkor::storage
