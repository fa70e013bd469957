// File: storage/sst/table_validation.h
//
// What makes an opened node table trustworthy before it answers a read.
//
// Page checksums (a CRC-32 of each page's stored bytes in its header, which
// the writer puts in every page) cover the data and dictionary pages; every
// Parquet reader of a node table opens it with node_table_reader_properties
// so a damaged page is refused instead of decoded into other values. They
// cover neither the page headers nor the footer nor the page index, so a
// table is also checked, once when it is opened, against the manifest
// descriptor that lists it and against the layout our writer gives it:
//   footer             the footer's metadata hashes to the descriptor's
//                      footer_xxhash3_64, when the descriptor has one;
//   object size        the bytes fetched equal the descriptor's size_bytes;
//   row count          the footer's row count equals the descriptor's, and
//                      the row groups' counts add up to it;
//   layout             every column chunk (and page index entry) lies
//                      between the leading magic and the footer, chunks do
//                      not overlap, flat columns hold one value per row;
//   schema             the Parquet columns are exactly those the writer
//                      derives from the table's Arrow schema (names,
//                      physical types, widths, levels, logical types);
//   key range          the node_id statistics of each row group are
//                      present, ascending and disjoint, the first minimum
//                      and the last maximum equal the descriptor's range;
//   LSN range          the lsn statistics span exactly the descriptor's LSN
//                      range.
//
// Errors: corrupted {path, "<what disagrees>"}; every text names the table
// and both values, e.g. "node table row count 5 differs from the
// descriptor's 6". Parquet exceptions raised while inspecting the footer
// become the same case ("unreadable footer: {}").
//
// Thread safety: pure functions over immutable inputs.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <arrow/type_fwd.h>

#include "core/schema.h"
#include "storage/manifest/sst_descriptor.h"
#include "storage/sst/shared_bytes.h"
#include "storage/storage_error.h"

namespace parquet {
class FileMetaData;
class ReaderProperties;
}  // namespace parquet

namespace velkor::storage {

// A Parquet or Arrow error text as one line: the libraries end some texts
// with a newline or put one between their parts ("...Invalid data\nDeserializing
// page header failed.\n"); each line break becomes "; " and the ends are trimmed.
std::string library_text(std::string_view text);

// An error met reading the node table `path`: the reader's invariant, Json
// and placeholder-path corrupted cases (a table that does not decode) become
// corrupted {path, text}; every other case (store failures, deadlines) is
// returned as it is.
StorageError node_table_error(std::string_view path, StorageError error);

template <class T>
StorageResult<T> in_node_table(std::string_view path, StorageResult<T> result) {
  if (result.ok()) return result;
  return core::Err(node_table_error(path, std::move(result).error()));
}

// The decoded rows of row groups `groups` (in that order, over any number of
// batches): as many rows as the groups hold, and where a group's node_id
// statistics are present, every id inside them with the first and last rows
// holding exactly the minimum and maximum (true of any sorted table).
// Errors: invariant "decoded node_id values disagree with the row group
// statistics: {}".
StorageResult<void> check_decoded_ids(const parquet::FileMetaData& metadata, const std::vector<int>& groups,
                                      const std::vector<std::shared_ptr<arrow::RecordBatch>>& batches);

// Default reader properties with page checksum verification on.
const parquet::ReaderProperties& node_table_reader_properties();

// The key-value metadata to derive a node table's Arrow schema from. The
// stored Arrow schema (base64 of an IPC message) only says what the Parquet
// types cannot: string widths, vectors, time zones, all of them property
// columns. A table of engine columns alone is fully described by its
// Parquet schema, which is cheaper to derive from than to decode: null then.
std::shared_ptr<const arrow::KeyValueMetadata> node_table_schema_metadata(const parquet::FileMetaData& metadata);

// The same over the system allocator, for decoding pages and row groups:
// Arrow's default pool asks for huge pages that the kernel zeroes on first
// touch, while the system heap reuses freed page-sized buffers.
const parquet::ReaderProperties& node_table_decode_properties();

// The page headers of row group `group` of a node table, each held against
// its body and its chunk (page_header_check.h); `bytes` are the object's
// bytes from offset `bytes_start` on, holding the group's chunks. Page
// checksums do not cover the headers, and every reader of a row group
// trusts them.
// Errors: corrupted {path, "column {} of row group {}: {}"}.
StorageResult<void> check_node_table_pages(std::string_view path, const parquet::FileMetaData& metadata,
                                           std::span<const uint8_t> bytes, uint64_t bytes_start, int group);

// The footer of a node table held whole, parsed with
// node_table_reader_properties, and every page header checked as above.
// Errors: corrupted {path, "unreadable footer: {}"}, and those above.
StorageResult<std::shared_ptr<parquet::FileMetaData>> node_table_metadata(std::string_view path,
                                                                          const SharedBytes& bytes);

// XXH3-64 of the footer metadata as Parquet serialises what it parsed: the
// writer keeps it in the table's descriptor, and a reader that parsed the
// same footer gets the same value, whichever bytes it read it from. Nullopt
// for metadata Parquet cannot serialise; the first form for bytes whose
// footer does not parse.
std::optional<uint64_t> node_table_footer_hash(const parquet::FileMetaData& metadata);
std::optional<uint64_t> node_table_footer_hash(std::string_view table_bytes);

// A table that passes is recognised by node_table_passes_checks
// (node_table_quick_check.h) without building any text.
// `object_size` is the size of the bytes read (the descriptor's own size
// for a table read by ranges); `file_schema` the Arrow schema the footer
// gives and `properties` the definition derived from it.
StorageResult<void> check_node_table(std::string_view path, const SstDescriptor& descriptor, uint64_t object_size,
                                     const parquet::FileMetaData& metadata, const arrow::Schema& file_schema,
                                     std::span<const core::PropertyDefRepr> properties);

// That a node table's Arrow schema has as many fields as the table layout
// of its written definition. Errors: corrupted {name, "node SST has {}
// columns, expected {}"}.
StorageResult<void> check_node_table_field_count(std::string_view name, const arrow::Schema& file_schema,
                                                 std::span<const core::PropertyDefRepr> properties);

// The same checks, each in turn with its text: what check_node_table
// reports for a table the quick check does not pass.
StorageResult<void> check_node_table_one_by_one(std::string_view path, const SstDescriptor& descriptor,
                                                uint64_t object_size, const parquet::FileMetaData& metadata,
                                                const arrow::Schema& file_schema,
                                                std::span<const core::PropertyDefRepr> properties);

}  // namespace velkor::storage
