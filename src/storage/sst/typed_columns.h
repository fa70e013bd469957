// File: storage/sst/typed_columns.h
//
// The typed-columns side-car of a node table: the table's properties again,
// one typed column per property (I64, F64, Bool or Str), one row per table
// row in table order, so that a scan reads them without parsing the rows'
// overflow objects. Only a property whose every value in the table is of
// one of those kinds (or absent or Null) gets a column; the names of the
// others are listed as "untyped", so that a name in neither list is known
// to be held by no row of the table. A tombstone row holds no value.
//
// The side-car is derived data: it is written beside its table at flush,
// named after it (<uuid>-nodes.typedcols.bin), never listed in the
// manifest, and never the only copy of anything. A reader that finds it
// missing, damaged or not matching its table ignores it and reads the
// table itself.
//
// Layout: an Apache Parquet file (uncompressed, one column per typed
// property, the untyped names in its key-value metadata), followed by an
// 8-byte trailer: the CRC-32 of the Parquet bytes (u32 LE) and the magic
// "VTC1".
//
//   TypedColumnsBuilder builder;
//   builder.add_row(&record);   // every row, in table order; nullptr for a tombstone
//   std::optional<std::string> bytes = builder.finish();   // none: nothing to write
//
//   std::optional<TypedColumns> read = read_typed_columns(bytes);  // none: ignore it
//
// Thread safety: plain values.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/write_record.h"

namespace arrow {
class ChunkedArray;
}

namespace velkor::storage {

// The side-car's file name for a node table's file name (<uuid>-nodes.parquet);
// none for any other name.
std::optional<std::string> typed_columns_file_name(std::string_view table_file_name);

class TypedColumnsBuilder {
 public:
  // What the builders may hold before the table goes without a side-car.
  static constexpr uint64_t kMaxBytes = uint64_t{256} << 20;
  explicit TypedColumnsBuilder(uint64_t max_bytes = kMaxBytes);
  TypedColumnsBuilder(TypedColumnsBuilder&&) noexcept;
  TypedColumnsBuilder& operator=(TypedColumnsBuilder&&) noexcept;
  ~TypedColumnsBuilder();

  // The next table row's properties; nullptr for a row without any (a tombstone).
  void add_row(const core::NodeWriteRecord* record);
  // The side-car's bytes; none when no property of the table can be typed,
  // the table has no rows, or its values outgrew what a flush may hold
  // beside its rows (max_bytes), as the reader falls back either way.
  std::optional<std::string> finish();

 private:
  struct Columns;
  std::unique_ptr<Columns> columns_;
};

struct TypedColumns {
  int64_t rows = 0;
  // By property name; null for a column held but not asked for. A column
  // may point into the bytes it was read from.
  std::map<std::string, std::shared_ptr<arrow::ChunkedArray>> columns;
  std::set<std::string> untyped;  // held by some row, but not of one typed kind
};

// The side-car's columns, checked (trailer, checksum, Parquet footer, the
// kinds and lengths of its columns); none when anything is wrong with it.
// Reads only the columns of `names` that it holds.
std::optional<TypedColumns> read_typed_columns(std::string_view bytes, const std::set<std::string>& names);

}  // namespace velkor::storage
