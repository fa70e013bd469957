// File: storage/sst/typed_columns.h
//
// The typed-columns side-car of a node table: the table's properties again,
// one typed column per property (I64, F64, Bool or Str), one row per table
// row in table order, so that a scan reads them without parsing the rows'
// overflow objects. Only a property whose every value in the table is of
// one of those kinds (or absent or Null) gets a column; the names of the
// others, and of a property that rows hold only as Null, are listed as
// "untyped", so that a name in neither list is known to be held by no row
// of the table. A tombstone row holds no value.
//
// The side-car is derived data: it is written beside its table at flush,
// named after it (<uuid>-nodes.typedcols.bin), never listed in the
// manifest, and never the only copy of anything. A reader that finds it
// missing, damaged or not matching its table ignores it and reads the
// table itself.
//
// Layout: each column's values in chunks of up to kTypedChunkRows rows,
// column after column, each chunk starting at a multiple of 8 bytes and
// holding its rows as Arrow buffers (a validity bitmap when it has nulls,
// padded to 8 bytes; then 64-bit values, a value bitmap for booleans, or
// 32-bit offsets padded to 8 bytes and the texts' bytes), or, for a column
// of few distinct values, a dictionary chunk of those values and per row a
// code (TypedColumnEntry); then, when the flush gave them, the rows' ids in
// chunks of kTypedIdChunkRows; then, per column, its block sums: the
// CRC-32 (u32 LE) of each block of kTypedSeekBlockBytes of its chunks (the
// dictionary's first, then each chunk's; a chunk's last block may be
// shorter), so that a seek reads the few blocks that hold a row's value,
// not the whole chunk; then the
// directory (the row count, the block size, the untyped names, per column
// its name, kind, coding, byte range, per chunk its rows, nulls, range and
// CRC-32, and where its block sums lie and their CRC-32; the id chunks
// alike); then a 12-byte trailer: the directory's length (u32 LE), its
// CRC-32 (u32 LE) and the magic "VTC4". A reader fetches the tail, then
// only the columns (or id chunks, or blocks) it needs, each checked by its
// own checksum: a damaged chunk loses its column, a damaged directory the
// whole side-car.
//
// Files ending in "VTC3" hold the same, except that a property held only
// as Null is in neither list. Files ending in "VTC2" hold that without the
// block size and the block sums: their chunks are read whole.
//
// Files written before the chunked layout end in "VTC1": an Apache Parquet
// file (one column per typed property, the untyped names in its key-value
// metadata), the CRC-32 of those bytes (u32 LE) and the magic. They are
// read whole and checked whole.
//
//   TypedColumnsBuilder builder;
//   builder.add_row(&record, &id);   // every row, in table order; nullptr for a tombstone
//   std::optional<std::string> bytes = builder.finish();   // none: nothing to write
//
//   std::optional<TypedColumns> read = read_typed_columns(bytes, names);  // none: ignore it
//
//   // By ranges: the tail first, then one column's bytes.
//   TypedColumnsTail tail = read_typed_columns_tail(last_bytes, object_size);
//   std::optional<TypedColumnValues> column =
//       read_typed_column(tail.directory->columns.at(name), column_bytes, tail.directory->rows);
//
// Thread safety: plain values.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/write_record.h"
#include "storage/sst/id_bytes.h"
#include "storage/sst/shared_bytes.h"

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

  // The next table row's properties; nullptr for a row without any (a
  // tombstone). With `id` for every row, the side-car also holds the rows'
  // ids, so that a scan that ranks rows reads the ids of the few it keeps.
  void add_row(const core::NodeWriteRecord* record, const IdBytes* id = nullptr);
  // How many rows the table will have: the ids and the columns that come
  // early are then sized once (up to a bound), instead of growing on
  // whichever thread adds the row that outgrows them.
  void expect_rows(uint64_t rows);
  // The side-car's bytes; none when no property of the table can be typed,
  // the table has no rows, or its values outgrew what a flush may hold
  // beside its rows (max_bytes), as the reader falls back either way.
  std::optional<std::string> finish();
  // The same in the former whole-file layout ("VTC1"), which flushes no
  // longer write; kept so that reading such files stays tested.
  std::optional<std::string> finish_former_layout();
  // The same in the chunked layout without block sums ("VTC2").
  std::optional<std::string> finish_without_block_sums();

 private:
  struct Columns;
  struct Finished;
  std::optional<Finished> finish_arrays();
  std::optional<std::string> finish_chunked(bool block_sums);
  std::unique_ptr<Columns> columns_;
};

struct TypedColumns {
  int64_t rows = 0;
  // By property name; null for a column held but not asked for. A column
  // may point into the bytes it was read from.
  std::map<std::string, std::shared_ptr<arrow::ChunkedArray>> columns;
  std::set<std::string> untyped;  // held by some row, but not of one typed kind
};

// The side-car's columns from its whole bytes (either layout), checked
// (trailer, checksums, the kinds and lengths of its columns); none when
// anything is wrong with it. Reads only the columns of `names` that it
// holds.
std::optional<TypedColumns> read_typed_columns(std::string_view bytes, const std::set<std::string>& names);

// Rows per chunk of a column in the chunked layout.
inline constexpr uint32_t kTypedChunkRows = 1 << 16;
// What a reader fetches of a side-car's tail first: most directories fit.
inline constexpr uint64_t kTypedColumnsTailRead = 64 * 1024;

// One chunk of a column: [offset, offset + bytes) within the column's range.
struct TypedColumnChunk {
  uint64_t offset = 0;
  uint64_t bytes = 0;
  uint32_t rows = 0;
  uint32_t nulls = 0;
  uint64_t text_bytes = 0;  // texts: the chunk's text bytes; else 0
  uint32_t crc = 0;         // of the chunk's bytes
};

// A column is held plain (each chunk holds its rows' values) or coded: a
// column of few distinct values holds them once, in a dictionary chunk in
// the order the rows first hold them, and each chunk holds per row a code
// of `code_width` bytes (0: no value, else 1 + the value's index).
struct TypedColumnEntry {
  core::PropertyValue::Kind kind = core::PropertyValue::Kind::kI64;  // I64, F64, Bool or Str
  uint64_t offset = 0;  // the column's range within the object
  uint64_t length = 0;
  uint8_t code_width = 0;  // 0: plain; 1 or 2: coded
  TypedColumnChunk dictionary;  // coded: the values, first in the range
  std::vector<TypedColumnChunk> chunks;
  // Where the column's block sums lie in the object (typed_block_sums_length
  // bytes) and their CRC-32; 0 in a side-car without block sums.
  uint64_t block_sums_offset = 0;
  uint32_t block_sums_crc = 0;
};

// Bytes per block of a chunk that a seek reads and checks on its own.
inline constexpr uint32_t kTypedSeekBlockBytes = 4096;

// Most distinct values a coded column holds; a column of more is plain.
inline constexpr uint32_t kMostCodedValues = 65534;

// Rows per chunk of the ids: a read of one row's id fetches 64 KiB.
inline constexpr uint32_t kTypedIdChunkRows = 4096;

struct TypedColumnsDirectory {
  int64_t rows = 0;
  uint32_t block_bytes = 0;  // the block size of the block sums; 0: none kept
  std::map<std::string, TypedColumnEntry> columns;
  std::set<std::string> untyped;
  // The rows' ids (16 bytes each) in chunks of kTypedIdChunkRows rows;
  // length 0 when the side-car holds none.
  uint64_t ids_offset = 0;
  uint64_t ids_length = 0;
  std::vector<TypedColumnChunk> id_chunks;
  // Whether `untyped` also lists every name that rows hold only as stored
  // nulls (a null's name is a column of its own in a scan of the rows).
  // Side-cars ending in "VTC3" or before leave such names out.
  bool untyped_lists_nulls = false;
};

// What the last bytes of a side-car say.
struct TypedColumnsTail {
  enum class Kind {
    kDirectory,     // the chunked layout: `directory`, checked against the object's size
    kFormerLayout,  // "VTC1": to be read whole (read_typed_columns)
    kNeedMore,      // the directory starts before the bytes given: fetch the last `need` bytes
    kUnusable,      // not a side-car, or its directory is damaged
  };
  Kind kind = Kind::kUnusable;
  uint64_t need = 0;
  std::shared_ptr<const TypedColumnsDirectory> directory;
  // The directory and trailer bytes (the end of `tail`), which a caller
  // may keep and read again.
  std::string_view directory_bytes;
};

// `tail` is the last bytes of an object of `object_size` bytes.
TypedColumnsTail read_typed_columns_tail(std::string_view tail, uint64_t object_size);

// A column as read: plain, every row's value in `values`; coded, the
// distinct values in `values` and per row its code.
struct TypedColumnValues {
  std::shared_ptr<arrow::ChunkedArray> values;
  bool coded = false;
  std::vector<uint32_t> codes;  // coded: per row, 0 for no value, else 1 + an index into values
  // coded and read for counts alone (codes empty): per code, 0 included,
  // the rows holding it.
  std::vector<uint64_t> counts;
};

// One column from exactly its range's bytes, every chunk checked; none
// when any chunk is damaged or malformed. With `counts_only`, a coded
// column comes with its per-code row counts instead of its codes: a count
// over a test of the values needs no row's code, and skips making them.
// The arrays own copies of their values, or, given `owner` (which holds
// `bytes`), point into those bytes and keep `owner` alive.
std::optional<TypedColumnValues> read_typed_column(const TypedColumnEntry& entry, std::string_view bytes,
                                                   int64_t rows, bool counts_only = false,
                                                   const SharedBytes& owner = nullptr);
// The ids of the rows of id chunk `chunk` from exactly that chunk's bytes,
// checked; none when damaged.
std::optional<std::vector<IdBytes>> read_typed_id_chunk(const TypedColumnChunk& chunk, std::string_view bytes);
// Whether an id chunk's bytes are whole and sound (its size and checksum);
// bytes that passed hold the rows' ids, 16 bytes each, in row order.
bool typed_id_chunk_valid(const TypedColumnChunk& chunk, std::string_view bytes);

// A column of 64-bit integers or floats from exactly its range's bytes,
// every chunk checked, as one word per row (an int64, or a double's bits;
// 0 where present is 0) into `words` and `present` (`rows` each); false
// when damaged, malformed or of another kind.
bool read_typed_words(const TypedColumnEntry& entry, std::string_view bytes, int64_t rows, uint64_t* words,
                      uint8_t* present);

// One chunk's bytes checked on their own, for reads of a few rows: the
// checksum, and the shape a row read relies on (the null count its bitmap
// gives, text offsets ascending within its bytes; codes within the
// dictionary). Bytes that passed may be kept and read again by
// typed_chunk_value / typed_chunk_code without another check.
bool typed_chunk_valid(core::PropertyValue::Kind kind, const TypedColumnChunk& chunk, std::string_view bytes);
bool typed_code_chunk_valid(const TypedColumnEntry& entry, const TypedColumnChunk& chunk, std::string_view bytes);
// Row `row` (< chunk.rows) of a plain chunk that passed typed_chunk_valid
// (a dictionary chunk included); none where the row holds no value.
std::optional<core::PropertyValue> typed_chunk_value(core::PropertyValue::Kind kind, const TypedColumnChunk& chunk,
                                                     std::string_view bytes, uint32_t row);
// Asks the processor early for the lines typed_chunk_value reads of row
// `row`: the row's slot when `text` is false; a text's own bytes when it
// is true (which reads the slot, so ask for the slots of every row first).
void typed_chunk_prefetch(core::PropertyValue::Kind kind, const TypedColumnChunk& chunk, std::string_view bytes,
                          uint32_t row, bool text);
// A plain chunk (a dictionary included) that passed typed_chunk_valid, read
// in place row by row, for a pass over every row that tests values without
// making one: a view into the chunk's bytes, which must outlive it.
struct TypedChunkView {
  const uint8_t* validity = nullptr;  // null: every row holds a value
  const uint8_t* slots = nullptr;     // I64, F64: 8 bytes a row; Bool: the value bitmap; Str: rows + 1 offsets
  const char* texts = nullptr;        // Str: the texts' bytes

  bool holds(uint32_t row) const { return validity == nullptr || ((validity[row / 8] >> (row % 8)) & 1) != 0; }
  uint64_t word(uint32_t row) const {
    uint64_t out;
    std::memcpy(&out, slots + 8 * size_t{row}, 8);
    return out;
  }
  bool flag(uint32_t row) const { return ((slots[row / 8] >> (row % 8)) & 1) != 0; }
  std::string_view text(uint32_t row) const {
    uint32_t offsets[2];
    std::memcpy(offsets, slots + 4 * size_t{row}, 8);
    return std::string_view(texts + offsets[0], offsets[1] - offsets[0]);
  }
};
TypedChunkView typed_chunk_view(core::PropertyValue::Kind kind, const TypedColumnChunk& chunk, std::string_view bytes);

// Row `row`'s code in a code chunk that passed typed_code_chunk_valid.
uint32_t typed_chunk_code(uint8_t code_width, std::string_view bytes, uint32_t row);

// How many blocks of `block_bytes` (> 0) a chunk's bytes take.
uint64_t typed_chunk_blocks(const TypedColumnChunk& chunk, uint32_t block_bytes);
// The length of a column's block sums (the dictionary's blocks, then each
// chunk's, 4 bytes each).
uint64_t typed_block_sums_length(const TypedColumnEntry& entry, uint32_t block_bytes);
// Whether a column's block sums, as fetched, are whole and sound.
bool typed_block_sums_valid(const TypedColumnEntry& entry, uint32_t block_bytes, std::string_view sums);
// Whether a block's bytes hold the sum kept for block `index` (counted
// over the column, as the sums lie) in sums that passed
// typed_block_sums_valid; false for an index past them.
bool typed_block_matches(std::string_view sums, uint64_t index, std::string_view block);

// Where row `row` (< chunk.rows) of a plain chunk (a dictionary included)
// keeps its value, as offsets within the chunk: the byte of its validity
// bit (when the chunk has nulls), its slot (an integer's or float's 8
// bytes, a boolean's byte of the value bitmap, a text's two 4-byte offsets)
// and, for texts, where the texts' bytes start.
struct TypedRowPlace {
  std::optional<uint64_t> validity;
  uint64_t slot = 0;
  uint32_t slot_bytes = 0;
  uint64_t texts = 0;
};
TypedRowPlace typed_row_place(core::PropertyValue::Kind kind, const TypedColumnChunk& chunk, uint32_t row);
// Whether row `row`'s bit in its validity byte says it holds a value.
bool typed_row_valid(uint8_t validity_byte, uint32_t row);
// An integer's, float's or boolean's value from its slot's bytes.
core::PropertyValue typed_slot_value(core::PropertyValue::Kind kind, std::string_view slot, uint32_t row);
// A text's bytes as offsets within the chunk, from its slot's bytes; none
// when the offsets fall outside the chunk's texts (a malformed chunk).
std::optional<std::pair<uint64_t, uint64_t>> typed_text_range(const TypedColumnChunk& chunk, const TypedRowPlace& place,
                                                              std::string_view slot);

// Every row's value of a column read (a coded one expanded).
std::shared_ptr<arrow::ChunkedArray> typed_column_rows(const TypedColumnValues& column);

}  // namespace velkor::storage
