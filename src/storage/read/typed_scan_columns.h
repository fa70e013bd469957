// File: storage/read/typed_scan_columns.h
//
// Scan columns (NodeTableColumn) read from a node table's typed-columns
// side-car (storage/sst/typed_columns.h) instead of being parsed out of
// the rows' overflow objects: a cold scan of a flushed table then decodes
// typed columns, not one JSON text per row.
//
// A side-car of the chunked layout is read by ranges through the byte
// cache: its tail (the directory, kept as checked, or as unusable), then
// the bytes of each column asked for, several on the scan threads; one of
// the former layout is fetched and checked whole.
//
// The side-car is derived data: when it is missing, unreadable, damaged
// (a checksum fails) or does not match the table's row count, or when it
// lists a property as untyped, that property has no answer here and the
// caller decodes the table as before. A damaged chunk loses only its own
// column. A store failure is likewise no answer: the table's own read
// reports it if it persists.
//
// Thread safety: reads the store and builds fresh values; no shared state.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "core/node_id.h"
#include "core/property_value.h"
#include "storage/manifest/sst_descriptor.h"
#include "storage/read/node_scan_columns.h"
#include "storage/sst/shared_bytes.h"
#include "storage/sst/typed_columns.h"

namespace velkor::storage {

class Snapshot;

// Per name of `names`, its column from the side-car of `table`, or null
// where the side-car gives no answer. A name that the side-car knows no
// row to hold gets a column of no values. With `counts_only`, a coded
// column comes counts_only (its per-code row counts, no codes).
std::vector<std::shared_ptr<const NodeTableColumn>> typed_scan_columns(const Snapshot& snapshot,
                                                                       const SstDescriptor& table,
                                                                       std::span<const std::string> names,
                                                                       bool counts_only = false);

// The column of `name` in `table` as a flat typed array, when the side-car
// holds it as 64-bit integers or floats (or knows no row to hold it), kept
// in the snapshot's scan cache (charged its exact size) when it fits; null
// where the side-car gives no answer or holds another kind.
std::shared_ptr<const TypedScanArray> typed_scan_array(const Snapshot& snapshot, const SstDescriptor& table,
                                                       const std::string& name);

// The same when the cache already holds it; null otherwise (nothing read).
std::shared_ptr<const TypedScanArray> cached_typed_scan_array(const Snapshot& snapshot, const SstDescriptor& table,
                                                              const std::string& name);

// The values of each of `names` at `rows` (row numbers of `table`) from
// its side-car, a column at a time, each null where the row holds none;
// none for a name where the side-car gives no answer. For a read of a few
// thousand rows of a large table: a few columns' decode, not a page of
// whole rows per row.
//
// `memo`, when given, keeps each column read for later calls with the same
// memo (one statement's reads: the sources' and the partners' names of an
// expansion come from one decode); it holds the columns until destroyed.
class TypedColumnMemo {
 public:
  TypedColumnMemo();
  ~TypedColumnMemo();
  TypedColumnMemo(const TypedColumnMemo&) = delete;
  TypedColumnMemo& operator=(const TypedColumnMemo&) = delete;
  struct Entry;
  std::map<std::string, std::shared_ptr<const Entry>> entries;  // by table path and name
  // Whether a call with this memo already read `name` of `table`.
  bool holds(const SstDescriptor& table, const std::string& name) const;
};
using TypedValuesAt = std::vector<std::optional<std::vector<std::optional<core::PropertyValue>>>>;
TypedValuesAt typed_values_at(const Snapshot& snapshot, const SstDescriptor& table,
                              std::span<const std::string> names, std::span<const uint32_t> rows,
                              TypedColumnMemo* memo = nullptr);

// The values of `name` at `rows` (row numbers of `table`) from only the
// side-car chunks that hold those rows, each fetched by a ranged read
// through the byte cache and checked, its values copied out and the chunk
// let go: for a batch of a few hundred rows of a large table, whose whole
// column would outweigh what the batch reads. None where the side-car gives
// no answer, holds the layout read whole, or codes the column (a coded
// column is small: typed_values_at reads it).
std::optional<std::vector<std::optional<core::PropertyValue>>> typed_values_in_chunks(
    const Snapshot& snapshot, const SstDescriptor& table, const std::string& name, std::span<const uint32_t> rows);

// The values of each of `names` at `rows` (row numbers of `table`, in any
// order), each null where the row holds none, from only the side-car
// chunks that hold those rows (a coded column's through its dictionary):
// for a seek's few rows of a large table. A chunk is fetched by a ranged
// read through the byte cache and checked when fetched; a chunk the cache
// holds was checked then, and is read in place. On the first lookups of a
// large chunk of which a few rows are asked, only the blocks that hold
// them are fetched, each checked by the side-car's block sums and kept in
// the cache's seek part (a side-car without sums, or with damaged ones, has
// its chunks read whole). None for a name where the side-car gives no
// answer or holds the layout read whole.
TypedValuesAt typed_row_values(const Snapshot& snapshot, const SstDescriptor& table,
                               std::span<const std::string> names, std::span<const uint32_t> rows);

// The ids of `rows` (row numbers of `table`, in any order) from the
// side-car's id chunks that hold them, each chunk fetched once by a ranged
// read through the byte cache (several on the scan threads) and checked
// when fetched; a chunk the cache holds is read in place. None where the
// side-car holds no ids or gives no answer (the table's own id column then
// answers).
std::optional<std::vector<core::NodeId>> typed_scan_ids(const Snapshot& snapshot, const SstDescriptor& table,
                                                        std::span<const uint32_t> rows);

// Every row's id of `table` in table order (16 bytes each) from the
// side-car's id chunks, fetched by one ranged read, each chunk checked, and
// kept in the byte cache under "<side-car path>#typedids"; none where the
// side-car holds no ids, gives no answer, a chunk fails its check, or the
// ids are not strictly ascending (as a node table's rows are). For
// whole-graph counts that test a million ids: no column of the table
// decoded.
std::optional<SharedBytes> typed_table_ids(const Snapshot& snapshot, const SstDescriptor& table);

// How walk_typed_column ended.
enum class TypedColumnWalk {
  kNoAnswer,  // the side-car gives no answer for the name (missing, damaged, untyped, read whole)
  kNoRows,    // the side-car knows no row to hold it: nothing visited
  kWalked,    // every chunk visited
};

// Every chunk of the column `name` of `table`'s side-car, for a pass over
// all its rows that makes no value per row: `start` first, on the calling
// thread, with the column's entry and, for a coded column, its checked
// dictionary's bytes (else empty); then `visit` once per chunk with its
// number, its first row and its checked bytes (a coded column's codes), on
// the scan threads, several at once. Each chunk is fetched by a ranged read
// through the byte cache under the key a seek of its rows uses, checked
// when fetched, and kept; a held one is read in place. A chunk that fails
// its check makes the walk kNoAnswer, whatever visits ran before. The
// views live only for the call.
TypedColumnWalk walk_typed_column(const Snapshot& snapshot, const SstDescriptor& table, const std::string& name,
                                  const std::function<void(const TypedColumnEntry&, std::string_view)>& start,
                                  const std::function<void(size_t, uint64_t, std::string_view)>& visit);

// Every column of `table`'s side-car (chunked layout only), for a reader
// that builds whole columns of its own from them: the names it holds
// typed, each column as read (its arrays point into `bytes`, which the
// caller keeps while it reads them), and the names it lists as untyped.
// Columns are fetched through the byte cache, several on the scan threads.
// None when the side-car gives no answer for some column (missing,
// damaged, the former layout, a failed fetch).
struct TypedTableColumns {
  int64_t rows = 0;
  std::vector<std::string> names;          // ascending
  std::vector<TypedColumnValues> columns;  // as `names`
  std::vector<SharedBytes> bytes;          // what `columns` point into
  std::set<std::string> untyped;
};
std::optional<TypedTableColumns> typed_table_columns(const Snapshot& snapshot, const SstDescriptor& table);

// Whether `table`'s side-car opens and lists as untyped every name that
// rows hold only as stored nulls (TypedColumnsDirectory::untyped_lists_nulls):
// its lists then name every property some row of the table holds. Reads
// the side-car's tail when the byte cache does not hold it.
bool typed_columns_list_every_name(const Snapshot& snapshot, const SstDescriptor& table);

}  // namespace velkor::storage
