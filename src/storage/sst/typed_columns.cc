/*
 * Builds and reads a side-car that holds a node table's properties by column, one entry per row.
 * add_row feeds one Arrow builder per property name; finishing turns the builders into arrays and
 * writes them as checksummed chunks, followed by row ids, block sums, a directory and a trailer.
 * Reading starts at the end: the trailer leads to the directory, and its parsed entries give the
 * other functions the offsets, shapes and checksums they work from. A column can then be read
 * whole, by chunk, or one row at a time. Most readers answer nullopt or false instead of an error
 * text.
 */
#include "storage/sst/typed_columns.h"

#include <algorithm>
#include <array>
#include <bit>
#include <unordered_map>
#include <cstring>
#include <functional>
#include <limits>
#include <vector>

#include <arrow/api.h>
#include <arrow/io/memory.h>
#include <arrow/util/key_value_metadata.h>
#include <parquet/arrow/reader.h>
#include <parquet/arrow/writer.h>
#include <parquet/exception.h>
#include <parquet/file_reader.h>
#include <parquet/properties.h>

#include "storage/sst/page_crc32.h"

namespace velkor::storage {
namespace {

// The last four bytes tell a reader which layout it has. The VTC2 to VTC4 layouts share one
// directory parser, with or without block sums, while VTC1 is a Parquet file with a short trailer.
// A change to the written bytes needs a magic of its own, or stored objects would be parsed by the
// wrong rules.
constexpr std::string_view kMagic = "VTC4";
constexpr std::string_view kNullBlindMagic = "VTC3";  // the same, names held only as nulls unlisted
constexpr std::string_view kUnblockedMagic = "VTC2";  // the same without block sums
constexpr size_t kTrailer = 12;  // directory length, its CRC-32, magic
// Block sizes a directory may give: a block of a few rows at least, and
// never so large that a seek's read of one row's blocks costs a chunk's.
constexpr uint32_t kLeastBlockBytes = 512;
// parse_directory also demands a power of two, so kTypedSeekBlockBytes, which the writer puts in
// the directory, must be a power of two from 512 to 1048576 or the written object is refused.
constexpr uint32_t kMostBlockBytes = 1 << 20;
constexpr std::string_view kFormerMagic = "VTC1";
constexpr size_t kFormerTrailer = 8;  // CRC-32, magic
constexpr std::string_view kUntypedKey = "velkor.untyped";
constexpr int64_t kRowGroupRows = 1 << 17;

using Kind = core::PropertyValue::Kind;

// The kinds that have a column form. A new one has to be added to builder_for, kind_of, kind_code,
// kind_from_code, arrow_type, chunk_bytes and the chunk readers together, because the default
// branch of most of them means string.
bool typed_kind(Kind kind) { return kind == Kind::kI64 || kind == Kind::kF64 || kind == Kind::kBool || kind == Kind::kStr; }

// One property's column while the rows come: its kind is fixed by its
// first value; a value of another kind makes it untyped.
struct Column {
  Kind kind = Kind::kNull;  // Null until a value comes
  bool untyped = false;
  int64_t nulls_before = 0;  // rows before the first value
  std::unique_ptr<arrow::ArrayBuilder> builder;

  // The casts hold because builder_for made the builder for this same kind and add_row compares
  // the value's kind first. Append statuses are dropped here; finish_arrays compares each column's
  // length with the row count instead.
  void append(const core::PropertyValue& value) {
    switch (kind) {
      case Kind::kI64: (void)static_cast<arrow::Int64Builder&>(*builder).Append(*value.get_if<int64_t>()); break;
      case Kind::kF64: (void)static_cast<arrow::DoubleBuilder&>(*builder).Append(*value.get_if<double>()); break;
      case Kind::kBool: (void)static_cast<arrow::BooleanBuilder&>(*builder).Append(*value.get_if<bool>()); break;
      default: (void)static_cast<arrow::StringBuilder&>(*builder).Append(*value.get_if<std::string>()); break;
    }
  }
};

std::unique_ptr<arrow::ArrayBuilder> builder_for(Kind kind) {
  switch (kind) {
    case Kind::kI64: return std::make_unique<arrow::Int64Builder>();
    case Kind::kF64: return std::make_unique<arrow::DoubleBuilder>();
    case Kind::kBool: return std::make_unique<arrow::BooleanBuilder>();
    default: return std::make_unique<arrow::StringBuilder>();
  }
}

// Each name is preceded by its length, so a name may itself contain digits or colons: the set
// {"age", "n:1"} becomes "3:age3:n:1".
std::string encode_names(const std::set<std::string>& names) {
  std::string out;
  for (const std::string& name : names) out += std::to_string(name.size()) + ':' + name;
  return out;
}

// Reverses encode_names by reading a length, a colon and that many bytes until the text is used
// up. For "3:age" the colon is at 1, the length is 3, the name starts at 2, and 5 bytes are
// removed. Empty text gives an empty set; a malformed text gives nullopt.
std::optional<std::set<std::string>> decode_names(std::string_view text) {
  std::set<std::string> out;
  while (!text.empty()) {
    const size_t colon = text.find(':');
    // At most nine digits are accepted, so the length stays below 1000000000 and cannot overflow
    // while it is summed up.
    if (colon == std::string_view::npos || colon == 0 || colon > 9) return std::nullopt;
    size_t length = 0;
    for (char c : text.substr(0, colon)) {
      if (c < '0' || c > '9') return std::nullopt;
      length = length * 10 + static_cast<size_t>(c - '0');
    }
    if (length > text.size() - colon - 1) return std::nullopt;
    out.emplace(text.substr(colon + 1, length));
    text.remove_prefix(colon + 1 + length);
  }
  return out;
}

bool expected_type(const arrow::DataType& type) {
  switch (type.id()) {
    case arrow::Type::INT64:
    case arrow::Type::DOUBLE:
    case arrow::Type::BOOL:
    case arrow::Type::STRING: return true;
    default: return false;
  }
}


uint32_t crc_of(std::string_view bytes) {
  return page_crc32(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

// Writes the lowest byte first whatever the host's byte order, as Cursor::fixed reads it:
// 0x01020304 becomes 04 03 02 01.
void put_u32(std::string& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}
void put_u64(std::string& out, uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}
void put_text(std::string& out, std::string_view text) {
  put_u32(out, static_cast<uint32_t>(text.size()));
  out.append(text);
}
// Rounds up to a multiple of 8: 13 gives 16, and 16 stays 16.
uint64_t word_aligned(uint64_t n) { return (n + 7) & ~uint64_t{7}; }
void pad_to_word(std::string& out) { out.resize(word_aligned(out.size()), '\0'); }
uint64_t bitmap_bytes(uint64_t rows) { return (rows + 7) / 8; }

// Reads the directory's little-endian fields; any read past the end fails
// the whole parse.
class Cursor {
 public:
  explicit Cursor(std::string_view bytes) : bytes_(bytes) {}
  bool ok() const { return ok_; }
  // True only when every byte was consumed without a failed read, which lets parse_directory
  // refuse bytes left over after the last field.
  bool done() const { return ok_ && at_ == bytes_.size(); }
  uint64_t u64() { return fixed(8); }
  uint32_t u32() { return static_cast<uint32_t>(fixed(4)); }
  uint8_t u8() { return static_cast<uint8_t>(fixed(1)); }
  std::string text() {
    const uint32_t size = u32();
    if (!ok_ || size > bytes_.size() - at_) {
      ok_ = false;
      return {};
    }
    std::string out(bytes_.substr(at_, size));
    at_ += size;
    return out;
  }
  // Whether `count` entries of at least `each` bytes can still follow.
  bool can_hold(uint64_t count, uint64_t each) {
    // Dividing what remains avoids the overflow that multiplying two stored numbers could cause.
    // With 100 bytes left and 36 per entry, a count of 2 passes and 3 fails. Calling this before a
    // loop keeps a damaged count from driving it.
    if (ok_ && count <= (bytes_.size() - at_) / each) return true;
    ok_ = false;
    return false;
  }

 private:
  // Reads a little-endian number of `n` bytes. at_ never passes the end, so the subtraction cannot
  // wrap. After one failure ok_ stays false and later reads give 0, so a caller may read several
  // fields and test ok() once, but must do so before relying on them.
  uint64_t fixed(size_t n) {
    if (!ok_ || n > bytes_.size() - at_) {
      ok_ = false;
      return 0;
    }
    uint64_t out = 0;
    for (size_t i = 0; i < n; ++i) out |= static_cast<uint64_t>(static_cast<uint8_t>(bytes_[at_ + i])) << (8 * i);
    at_ += n;
    return out;
  }
  std::string_view bytes_;
  size_t at_ = 0;
  bool ok_ = true;
};

Kind kind_of(const arrow::DataType& type) {
  switch (type.id()) {
    case arrow::Type::INT64: return Kind::kI64;
    case arrow::Type::DOUBLE: return Kind::kF64;
    case arrow::Type::BOOL: return Kind::kBool;
    default: return Kind::kStr;
  }
}
// These numbers are stored in the directory, so an existing one must keep its meaning;
// kind_from_code is the inverse and refuses any other number.
uint8_t kind_code(Kind kind) {
  switch (kind) {
    case Kind::kI64: return 1;
    case Kind::kF64: return 2;
    case Kind::kBool: return 3;
    default: return 4;
  }
}
std::optional<Kind> kind_from_code(uint8_t code) {
  switch (code) {
    case 1: return Kind::kI64;
    case 2: return Kind::kF64;
    case 3: return Kind::kBool;
    case 4: return Kind::kStr;
    default: return std::nullopt;
  }
}
std::shared_ptr<arrow::DataType> arrow_type(Kind kind) {
  switch (kind) {
    case Kind::kI64: return arrow::int64();
    case Kind::kF64: return arrow::float64();
    case Kind::kBool: return arrow::boolean();
    default: return arrow::utf8();
  }
}

// The bytes a chunk of this shape takes, padded to a multiple of 8.
uint64_t chunk_bytes(Kind kind, uint64_t rows, uint64_t nulls, uint64_t text_bytes) {
  // The writer's output and the parser's expectation must agree on this size. A string chunk of 3
  // rows with 5 text bytes has 4 offsets, 16 bytes, and 16 + 5 rounds up to 24. One null adds a
  // validity bitmap of 1 byte padded to 8, giving 32.
  const uint64_t validity = nulls != 0 ? word_aligned(bitmap_bytes(rows)) : 0;
  switch (kind) {
    case Kind::kI64:
    case Kind::kF64: return validity + 8 * rows;
    case Kind::kBool: return validity + word_aligned(bitmap_bytes(rows));
    default: return validity + word_aligned(word_aligned(4 * (rows + 1)) + text_bytes);
  }
}

// Bits go lowest first within a byte, as Arrow keeps them: row 10 is bit 2 of byte 1. The bytes
// start as zero, so only set bits are written and the spare bits of the last byte stay 0.
void put_bitmap(std::string& out, uint32_t rows, const std::function<bool(int64_t)>& bit) {
  const size_t at = out.size();
  out.resize(at + bitmap_bytes(rows), '\0');
  for (uint32_t i = 0; i < rows; ++i) {
    if (bit(i)) out[at + i / 8] = static_cast<char>(static_cast<uint8_t>(out[at + i / 8]) | (1u << (i % 8)));
  }
}

// Rows [first, first + rows) of `array` as one chunk's buffers.
void write_chunk(const arrow::Array& array, int64_t first, uint32_t rows, Kind kind, std::string& out,
                 TypedColumnChunk& chunk) {
  // Nulls are counted before anything is written, because the validity bitmap is left out when
  // there are none. Readers use the same test, nulls != 0, to know whether to skip it.
  for (uint32_t i = 0; i < rows; ++i) chunk.nulls += array.IsNull(first + i) ? 1 : 0;
  if (chunk.nulls != 0) {
    put_bitmap(out, rows, [&](int64_t i) { return array.IsValid(first + i); });
    pad_to_word(out);
  }
  switch (kind) {
    case Kind::kI64:
    case Kind::kF64: {
      const auto& numbers = static_cast<const arrow::PrimitiveArray&>(array);
      // Eight bytes per row are copied straight from the array, null rows included, so that row r
      // always sits at 8 * r. The array's own offset has to be added because values() is the
      // unsliced buffer.
      const uint8_t* values = numbers.values()->data() + 8 * (numbers.offset() + first);
      out.append(reinterpret_cast<const char*>(values), 8 * size_t{rows});
      break;
    }
    case Kind::kBool: {
      const auto& bools = static_cast<const arrow::BooleanArray&>(array);
      // A null row is stored as a 0 bit; only the validity bitmap tells it from false.
      put_bitmap(out, rows, [&](int64_t i) { return bools.IsValid(first + i) && bools.Value(first + i); });
      break;
    }
    default: {
      const auto& texts = static_cast<const arrow::StringArray&>(array);
      // Offsets are stored relative to the chunk's first text, so each chunk can be read alone.
      // Array offsets 1000, 1003, 1007 become 0, 3, 7, and 7 is also the chunk's text_bytes. There
      // is one offset more than there are rows, to end the last text.
      const int32_t base = texts.value_offset(first);
      for (uint32_t i = 0; i <= rows; ++i) put_u32(out, static_cast<uint32_t>(texts.value_offset(first + i) - base));
      pad_to_word(out);
      const int32_t end = texts.value_offset(first + rows);
      out.append(reinterpret_cast<const char*>(texts.value_data()->data() + base), static_cast<size_t>(end - base));
      chunk.text_bytes = static_cast<uint64_t>(end - base);
      break;
    }
  }
}


// A chunk takes 8 + 8 + 4 + 4 + 8 + 4 = 36 bytes in the directory. read_chunk_fields reads the
// fields in this order, and parse_directory uses the same sum to bound its chunk counts.
void put_chunk(std::string& directory, const TypedColumnChunk& chunk) {
  put_u64(directory, chunk.offset);
  put_u64(directory, chunk.bytes);
  put_u32(directory, chunk.rows);
  put_u32(directory, chunk.nulls);
  put_u64(directory, chunk.text_bytes);
  put_u32(directory, chunk.crc);
}

// Appends one chunk (`write` puts its bytes and counts its nulls), padded
// within its checksum so that every byte before the directory is checked.
template <class Write>
TypedColumnChunk write_checked_chunk(std::string& out, uint64_t column_start, size_t rows, Write write) {
  // The output starts empty and every chunk is padded to 8 bytes, so each chunk begins on a
  // multiple of 8 in the object. pad_to_word depends on that: it rounds the whole output's size,
  // which equals padding relative to the chunk only from such a start.
  TypedColumnChunk chunk;
  // Offsets are relative to the start of the column (or of the ids), so a reader that fetched just
  // those bytes can use them directly.
  chunk.offset = out.size() - column_start;
  chunk.rows = static_cast<uint32_t>(rows);
  const size_t at = out.size();
  write(chunk);
  pad_to_word(out);
  chunk.bytes = out.size() - at;
  chunk.crc = crc_of(std::string_view(out).substr(at));
  return chunk;
}

// A column's distinct values in the order the rows first hold them, and
// per row its code (0: no value, else 1 + index).
struct CodedColumn {
  std::shared_ptr<arrow::Array> dictionary;
  std::vector<uint32_t> rows;
  size_t distinct() const { return static_cast<size_t>(dictionary->length()); }
};

// The column coded, when it holds few distinct values (equal as the scan
// columns number them: bit-equal numbers, byte-equal texts); none for a
// column of many (stopped as soon as they are too many) or of booleans.
template <class ArrayType, class Key, class KeyOf>
std::optional<CodedColumn> code_rows(const arrow::Array& array, KeyOf key_of) {
  const auto& typed = static_cast<const ArrayType&>(array);
  const int64_t n = typed.length();
  // Coding is tried only up to one distinct value per 8 rows, and never above kMostCodedValues. A
  // column of 800 rows may have 100 distinct values; the 101st ends the attempt. Under 8 rows the
  // limit is 0, so nothing is coded.
  const uint64_t most = std::min<uint64_t>(kMostCodedValues, static_cast<uint64_t>(n) / 8);
  std::unordered_map<Key, uint32_t> codes;
  std::vector<int64_t> first_rows;
  CodedColumn out;
  out.rows.resize(static_cast<size_t>(n));
  for (int64_t r = 0; r < n; ++r) {
    if (typed.IsNull(r)) {
      out.rows[static_cast<size_t>(r)] = 0;
      continue;
    }
    // A new key is given the next code, starting from 1 because 0 stands for null; a known key
    // keeps its code. Values 7, null, 9, 7 give the codes 1, 0, 2, 1.
    auto [it, inserted] = codes.try_emplace(key_of(typed, r), static_cast<uint32_t>(first_rows.size() + 1));
    if (inserted) {
      if (first_rows.size() >= most) return std::nullopt;
      first_rows.push_back(r);
    }
    out.rows[static_cast<size_t>(r)] = it->second;
  }
  // A column of nulls alone has no dictionary to write.
  if (first_rows.empty()) return std::nullopt;
  std::unique_ptr<arrow::ArrayBuilder> builder = builder_for(kind_of(*array.type()));
  // The dictionary is built from the first row of each value, in code order, so code c is entry c
  // - 1.
  for (const int64_t r : first_rows) {
    if (!builder->AppendArraySlice(*array.data(), r, 1).ok()) return std::nullopt;
  }
  if (!builder->Finish(&out.dictionary).ok()) return std::nullopt;
  return out;
}

std::optional<CodedColumn> coded_column(const arrow::Array& array) {
  switch (array.type_id()) {
    case arrow::Type::INT64:
      return code_rows<arrow::Int64Array, uint64_t>(
          array, [](const arrow::Int64Array& a, int64_t r) { return static_cast<uint64_t>(a.Value(r)); });
    case arrow::Type::DOUBLE:
      // Doubles are compared by their bits, so 0.0 and -0.0 get separate codes and come back
      // unchanged, and a NaN equals another NaN with the same bits, which it would not as a
      // double.
      return code_rows<arrow::DoubleArray, uint64_t>(
          array, [](const arrow::DoubleArray& a, int64_t r) { return std::bit_cast<uint64_t>(a.Value(r)); });
    case arrow::Type::STRING:
      // The keys are views into the array's text buffer, which outlives the map, so no text is
      // copied while counting.
      return code_rows<arrow::StringArray, std::string_view>(
          array, [](const arrow::StringArray& a, int64_t r) { return a.GetView(r); });
    default: return std::nullopt;
  }
}

// The codes of one coded chunk, checked against the dictionary's size and
// the chunk's null count; appended to `codes`.
bool read_codes(std::string_view bytes, const TypedColumnChunk& chunk, uint8_t width, uint32_t distinct,
                std::vector<uint32_t>& codes) {
  // The checksum covers the chunk's padding too, so `bytes` must be the whole chunk; the loop then
  // relies on it holding rows * width bytes. On false, `codes` may already have this chunk's
  // entries, so a caller has to drop it.
  if (crc_of(bytes) != chunk.crc) return false;
  uint32_t nulls = 0;
  uint32_t highest = 0;
  const auto* at = reinterpret_cast<const uint8_t*>(bytes.data());
  const size_t first = codes.size();
  codes.resize(first + chunk.rows);
  uint32_t* out = codes.data() + first;
  for (uint32_t r = 0; r < chunk.rows; ++r) {
    // Two-byte codes are little-endian: the bytes 2C 01 give 300.
    const uint32_t code = width == 1 ? at[r] : static_cast<uint32_t>(at[2 * r] | (at[2 * r + 1] << 8));
    highest = std::max(highest, code);
    nulls += code == 0 ? 1 : 0;
    out[r] = code;
  }
  // Checking the highest code once after the loop covers all of them, and the null count must be
  // the one the directory gives.
  return highest <= distinct && nulls == chunk.nulls;
}

// The codes of one coded chunk, checked as read_codes checks them, added
// to the per-code row counts `counts` (one per code, 0 included).
bool count_codes(std::string_view bytes, const TypedColumnChunk& chunk, uint8_t width, std::vector<uint64_t>& counts) {
  if (crc_of(bytes) != chunk.crc) return false;
  const auto* at = reinterpret_cast<const uint8_t*>(bytes.data());
  // `counts` has to be sized before the call, one entry per dictionary value plus one for nulls.
  // On false it may have been partly updated, so read_typed_column then discards the whole result.
  const size_t distinct = counts.size() - 1;
  if (width == 1) {
    // Four tallies, so that runs of one code do not wait on one counter.
    std::array<std::array<uint32_t, 256>, 4> tally{};
    uint32_t r = 0;
    for (; r + 4 <= chunk.rows; r += 4) {
      ++tally[0][at[r]];
      ++tally[1][at[r + 1]];
      ++tally[2][at[r + 2]];
      ++tally[3][at[r + 3]];
    }
    // The up to three rows left after the groups of four go into the first tally.
    for (; r < chunk.rows; ++r) ++tally[0][at[r]];
    for (size_t code = 0; code < 256; ++code) {
      const uint64_t rows = uint64_t{tally[0][code]} + tally[1][code] + tally[2][code] + tally[3][code];
      if (rows == 0) continue;
      // A tally is made for all 256 byte values, so a code beyond the dictionary shows up here,
      // before it would index past `counts`.
      if (code > distinct) return false;
      counts[code] += rows;
    }
    return tally[0][0] + tally[1][0] + tally[2][0] + tally[3][0] == chunk.nulls;
  }
  uint32_t nulls = 0;
  for (uint32_t r = 0; r < chunk.rows; ++r) {
    const uint32_t code = static_cast<uint32_t>(at[2 * r] | (at[2 * r + 1] << 8));
    if (code > distinct) return false;
    nulls += code == 0 ? 1 : 0;
    ++counts[code];
  }
  return nulls == chunk.nulls;
}

std::shared_ptr<arrow::Buffer> copied(std::string_view bytes) {
  // Gives null when the allocation fails, which chunk_array reports as an unreadable chunk. The
  // copy is skipped for empty input, where the source pointer may be null.
  auto buffer = arrow::AllocateBuffer(static_cast<int64_t>(bytes.size()));
  if (!buffer.ok()) return nullptr;
  if (!bytes.empty()) std::memcpy((*buffer)->mutable_data(), bytes.data(), bytes.size());
  return std::shared_ptr<arrow::Buffer>(std::move(buffer).ValueUnsafe());
}

// A buffer over bytes of a side-car that `owner` holds, kept alive by it.
class HeldBuffer : public arrow::Buffer {
 public:
  HeldBuffer(std::string_view bytes, SharedBytes owner)
      : arrow::Buffer(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<int64_t>(bytes.size())),
        owner_(std::move(owner)) {}

 private:
  SharedBytes owner_;
};

// One checked chunk as an array; null when it does not hold what the
// directory says. With `owner` (which holds `bytes`), the arrays' buffers
// are views of those bytes where each starts on a multiple of 8, as Arrow
// lays a buffer out; otherwise copies.
std::shared_ptr<arrow::Array> chunk_array(Kind kind, const TypedColumnChunk& chunk, std::string_view bytes,
                                          const SharedBytes& owner = nullptr) {
  // Each part starts at a multiple of 8 within its chunk, so whether a view is possible depends on
  // where the side-car's bytes begin in memory. `owner` has to keep those bytes alive, since a
  // view copies nothing.
  auto buffer_of = [&owner](std::string_view part) -> std::shared_ptr<arrow::Buffer> {
    if (owner && reinterpret_cast<uintptr_t>(part.data()) % 8 == 0) return std::make_shared<HeldBuffer>(part, owner);
    return copied(part);
  };
  // The sizes used below come from the directory entry, and parse_directory has already made them
  // fit chunk.bytes; what is checked here is that the bytes are the ones written.
  if (crc_of(bytes) != chunk.crc) return nullptr;
  const uint64_t rows = chunk.rows;
  std::shared_ptr<arrow::Buffer> validity;
  size_t at = 0;
  if (chunk.nulls != 0) {
    validity = buffer_of(bytes.substr(0, bitmap_bytes(rows)));
    at = word_aligned(bitmap_bytes(rows));
  }
  std::vector<std::shared_ptr<arrow::Buffer>> buffers{validity};
  switch (kind) {
    case Kind::kI64:
    case Kind::kF64: buffers.push_back(buffer_of(bytes.substr(at, 8 * rows))); break;
    case Kind::kBool: buffers.push_back(buffer_of(bytes.substr(at, bitmap_bytes(rows)))); break;
    default:
      buffers.push_back(buffer_of(bytes.substr(at, 4 * (rows + 1))));
      buffers.push_back(buffer_of(bytes.substr(at + word_aligned(4 * (rows + 1)), chunk.text_bytes)));
      break;
  }
  // Starts at 1 because buffer 0, the validity bitmap, is rightly null for a chunk without nulls;
  // a bitmap that should exist is tested separately.
  for (size_t b = 1; b < buffers.size(); ++b) {
    if (!buffers[b]) return nullptr;
  }
  if (chunk.nulls != 0 && !validity) return nullptr;
  // The null count is passed as unknown so that Arrow counts the bitmap itself, and the last test
  // then compares a real count with the directory's.
  auto data = arrow::ArrayData::Make(arrow_type(kind), static_cast<int64_t>(rows), std::move(buffers),
                                     arrow::kUnknownNullCount);
  std::shared_ptr<arrow::Array> array = arrow::MakeArray(data);
  // The checksum holds against damage; the shape is checked as well, so
  // that no offset of a text ever points outside its buffer. (The texts'
  // encoding is left to the checksum: it was written from checked texts.)
  if (kind == Kind::kStr) {
    // Offsets must start at 0, never fall and end at text_bytes. Together this puts every text
    // inside the text buffer.
    const auto* offsets = reinterpret_cast<const int32_t*>(array->data()->buffers[1]->data());
    if (offsets[0] != 0 || static_cast<uint64_t>(offsets[rows]) != chunk.text_bytes) return nullptr;
    for (uint64_t r = 0; r < rows; ++r) {
      if (offsets[r + 1] < offsets[r]) return nullptr;
    }
  }
  if (!array->Validate().ok() || array->null_count() != static_cast<int64_t>(chunk.nulls)) return nullptr;
  return array;
}

TypedColumnChunk read_chunk_fields(Cursor& in) {
  TypedColumnChunk chunk;
  chunk.offset = in.u64();
  chunk.bytes = in.u64();
  chunk.rows = in.u32();
  chunk.nulls = in.u32();
  chunk.text_bytes = in.u64();
  chunk.crc = in.u32();
  return chunk;
}

// Reads the fields in the order finish_chunked writes them and accepts only a directory whose
// shapes, offsets and row totals agree. `data_end` is where the directory itself starts, so every
// range must end by then. Later readers take substrings by these numbers without testing all of
// them again, so a check dropped here has to be made up for there.
std::optional<TypedColumnsDirectory> parse_directory(std::string_view bytes, uint64_t data_end, bool block_sums) {
  Cursor in(bytes);
  TypedColumnsDirectory out;
  const uint64_t rows = in.u64();
  // The row count is kept signed, so a stored number above the int64_t range is refused before the
  // conversion.
  if (rows > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
  out.rows = static_cast<int64_t>(rows);
  if (block_sums) {
    out.block_bytes = in.u32();
    if (!in.ok() || out.block_bytes < kLeastBlockBytes || out.block_bytes > kMostBlockBytes ||
        !std::has_single_bit(out.block_bytes)) {
      return std::nullopt;
    }
  }
  const uint32_t untyped = in.u32();
  // Each name takes at least its 4-byte length, so the bytes that remain bound how many names
  // there can be.
  if (!in.can_hold(untyped, 4)) return std::nullopt;
  for (uint32_t i = 0; i < untyped; ++i) out.untyped.insert(in.text());
  const uint32_t columns = in.u32();
  // The smallest column entry is 26 bytes: name length, kind, code width, offset, length and chunk
  // count.
  if (!in.can_hold(columns, 4 + 1 + 1 + 8 + 8 + 4)) return std::nullopt;
  for (uint32_t c = 0; c < columns && in.ok(); ++c) {
    std::string name = in.text();
    std::optional<Kind> kind = kind_from_code(in.u8());
    TypedColumnEntry entry;
    entry.code_width = in.u8();
    entry.offset = in.u64();
    entry.length = in.u64();
    // Booleans are never coded by the writer, so a code width on a boolean column is refused, as
    // is any width other than 0, 1 or 2.
    if (!in.ok() || !kind || (entry.code_width != 0 && entry.code_width != 1 && entry.code_width != 2) ||
        (entry.code_width != 0 && *kind == Kind::kBool)) {
      return std::nullopt;
    }
    entry.kind = *kind;
    // Written as a subtraction, since offset + length could wrap for damaged values.
    if (entry.offset > data_end || entry.length > data_end - entry.offset) return std::nullopt;
    uint64_t next = 0;
    // A chunk lies where the one before it ends and takes the bytes its shape needs.
    auto chunk_fits = [&](const TypedColumnChunk& chunk, bool codes) {
      // Bounding text_bytes by the column's length keeps the sum in chunk_bytes from wrapping. A
      // chunk of codes has no texts of its own, so its text_bytes must be 0.
      if (chunk.offset != next || chunk.offset > entry.length || chunk.bytes > entry.length - chunk.offset ||
          chunk.rows == 0 || chunk.rows > kTypedChunkRows || chunk.nulls > chunk.rows ||
          chunk.text_bytes > entry.length || (chunk.text_bytes != 0 && (codes || entry.kind != Kind::kStr))) {
        return false;
      }
      // Ten rows of two-byte codes need 20 bytes, padded to 24; any other stored size is refused.
      const uint64_t want = codes ? word_aligned(uint64_t{chunk.rows} * entry.code_width)
                                  : chunk_bytes(entry.kind, chunk.rows, chunk.nulls, chunk.text_bytes);
      if (want != chunk.bytes) return false;
      next = chunk.offset + chunk.bytes;
      return true;
    };
    if (entry.code_width != 0) {
      entry.dictionary = read_chunk_fields(in);
      // The dictionary is the column's first chunk and always holds plain values without nulls.
      // One-byte codes go with at most 254 entries, the same limit as in finish_chunked, so the
      // two have to change together.
      if (!in.ok() || !chunk_fits(entry.dictionary, false) || entry.dictionary.nulls != 0 ||
          entry.dictionary.rows > kMostCodedValues || (entry.code_width == 1 && entry.dictionary.rows >= 255)) {
        return std::nullopt;
      }
    }
    const uint32_t chunks = in.u32();
    if (!in.can_hold(chunks, 8 + 8 + 4 + 4 + 8 + 4)) return std::nullopt;
    uint64_t rows_seen = 0;
    for (uint32_t k = 0; k < chunks; ++k) {
      TypedColumnChunk chunk = read_chunk_fields(in);
      if (!in.ok() || !chunk_fits(chunk, entry.code_width != 0)) return std::nullopt;
      rows_seen += chunk.rows;
      entry.chunks.push_back(chunk);
    }
    if (block_sums) {
      entry.block_sums_offset = in.u64();
      entry.block_sums_crc = in.u32();
      const uint64_t length = typed_block_sums_length(entry, out.block_bytes);
      if (!in.ok() || entry.block_sums_offset > data_end || length > data_end - entry.block_sums_offset) {
        return std::nullopt;
      }
    }
    // The chunks must cover exactly the table's rows and use up the column's length. A name may
    // appear once, and not as both typed and untyped.
    if (rows_seen != rows || next != entry.length || out.untyped.contains(name) || !out.columns.emplace(std::move(name), std::move(entry)).second) {
      return std::nullopt;
    }
  }
  out.ids_offset = in.u64();
  out.ids_length = in.u64();
  const uint32_t id_chunks = in.u32();
  if (!in.can_hold(id_chunks, 8 + 8 + 4 + 4 + 8 + 4) || out.ids_offset > data_end ||
      out.ids_length > data_end - out.ids_offset) {
    return std::nullopt;
  }
  uint64_t next = 0;
  uint64_t id_rows = 0;
  for (uint32_t k = 0; k < id_chunks; ++k) {
    TypedColumnChunk chunk = read_chunk_fields(in);
    // Ids are 16 bytes each with no nulls and no padding, so a chunk's size follows from its row
    // count: 100 rows take 1600 bytes.
    if (!in.ok() || chunk.offset != next || chunk.rows == 0 || chunk.rows > kTypedIdChunkRows || chunk.nulls != 0 ||
        chunk.text_bytes != 0 || chunk.bytes != uint64_t{chunk.rows} * 16 || chunk.bytes > out.ids_length - next) {
      return std::nullopt;
    }
    next += chunk.bytes;
    id_rows += chunk.rows;
    out.id_chunks.push_back(chunk);
  }
  // Without id chunks the id range must be empty, which is how a side-car without ids looks; with
  // them, there must be one id per row.
  if (next != out.ids_length || (id_chunks != 0 && id_rows != rows)) return std::nullopt;
  if (!in.done()) return std::nullopt;
  return out;
}

std::optional<TypedColumns> read_former_layout(std::string_view bytes, const std::set<std::string>& names);

}  // namespace

// Replaces the table's suffix: "t-nodes.parquet" gives "t-nodes.typedcols.bin". A name that is
// only the suffix, or has another ending, gives nullopt.
std::optional<std::string> typed_columns_file_name(std::string_view table_file_name) {
  constexpr std::string_view kTable = "-nodes.parquet";
  if (table_file_name.size() <= kTable.size() || !table_file_name.ends_with(kTable)) return std::nullopt;
  std::string out(table_file_name.substr(0, table_file_name.size() - kTable.size()));
  return out + "-nodes.typedcols.bin";
}

struct TypedColumnsBuilder::Columns {
  int64_t rows = 0;
  std::map<std::string, Column> by_name;
  // Grows by 16 for each id, 8 for each number or boolean, and a string's size plus 4. Nulls are
  // not counted.
  uint64_t bytes = 0;        // about what the builders hold
  uint64_t max_bytes = 0;
  bool given_up = false;     // past max_bytes: nothing is written
  std::string ids;           // 16 bytes per row while every row gave its id
  bool ids_given = true;
  uint64_t expected_rows = 0;  // 0: unknown
  uint64_t reserved = 0;       // bytes reserved for columns from expected_rows
};

namespace {

// Columns first met within this many rows are sized for the expected rows,
// while what is reserved so stays under kMaxReservedBytes.
constexpr int64_t kEarlyColumnRows = 1024;
// For 1000000 expected rows a number column asks for 8000000 bytes. Eight such columns fit into
// these 67108864 bytes; a ninth is made without a reservation and grows as rows come.
constexpr uint64_t kMaxReservedBytes = uint64_t{64} << 20;

}  // namespace

struct TypedColumnsBuilder::Finished {
  int64_t rows = 0;
  std::vector<std::string> names;
  std::vector<std::shared_ptr<arrow::Array>> arrays;
  std::set<std::string> untyped;
  std::string ids;  // empty: none
};

TypedColumnsBuilder::TypedColumnsBuilder(uint64_t max_bytes) : columns_(std::make_unique<Columns>()) {
  columns_->max_bytes = max_bytes;
}
TypedColumnsBuilder::TypedColumnsBuilder(TypedColumnsBuilder&&) noexcept = default;
TypedColumnsBuilder& TypedColumnsBuilder::operator=(TypedColumnsBuilder&&) noexcept = default;
TypedColumnsBuilder::~TypedColumnsBuilder() = default;

// Only sizes memory ahead of time; a wrong number does not change what is written. It helps most
// before the first row, since a column is reserved for when its first value arrives.
void TypedColumnsBuilder::expect_rows(uint64_t rows) {
  Columns& c = *columns_;
  c.expected_rows = rows;
  if (c.ids_given && rows * 16 <= c.max_bytes) c.ids.reserve(static_cast<size_t>(rows) * 16);
}

void TypedColumnsBuilder::add_row(const core::NodeWriteRecord* record, const IdBytes* id) {
  Columns& c = *columns_;
  // `row` is this row's index and also the length each typed column must have before it is added.
  // Rows are counted even after the builder has given up.
  const int64_t row = c.rows++;
  if (c.given_up) return;
  // One row without an id drops the ids of the whole table, since they are useful only with one
  // per row. Later ids are then ignored.
  if (id == nullptr) {
    c.ids_given = false;
    c.ids.clear();
  } else if (c.ids_given) {
    c.ids.append(reinterpret_cast<const char*>(id->data()), id->size());
    c.bytes += id->size();
  }
  // The budget is tested before a row's values go in, so the total may pass max_bytes by the
  // values of one row.
  if (c.bytes > c.max_bytes) {
    // A flush holds one row group's records decoded at a time; the side-car
    // must not hold a whole large table beside them. Without it, scans
    // read the table's own rows.
    c.by_name.clear();
    c.given_up = true;
    return;
  }
  if (record != nullptr) {
    for (const auto& [name, value] : record->properties) {
      // The entry is created even when the value is null, so that a name never given a value still
      // reaches finish_arrays and is listed as untyped.
      Column& column = c.by_name[name];
      if (value.is_null()) continue;  // a name held only so is listed untyped
      if (column.untyped) continue;
      if (column.kind == Kind::kNull) {
        // A first value without a column form marks the name untyped for good; later values of it
        // are skipped above.
        if (!typed_kind(value.kind())) {
          column.untyped = true;
          continue;
        }
        column.kind = value.kind();
        column.builder = builder_for(column.kind);
        const uint64_t want = c.expected_rows * (column.kind == Kind::kBool ? 1 : 8);
        // A column that first appears at row 1024 or later is not sized for all rows.
        if (row < kEarlyColumnRows && c.expected_rows > static_cast<uint64_t>(row) &&
            c.reserved + want <= kMaxReservedBytes) {
          c.reserved += want;
          (void)column.builder->Reserve(static_cast<int64_t>(c.expected_rows));
        }
        (void)column.builder->AppendNulls(row);
      } else if (column.kind != value.kind()) {
        // The values gathered so far are thrown away, so a name is either wholly in the side-car
        // or only listed as untyped.
        column.untyped = true;
        column.builder.reset();
        continue;
      }
      column.append(value);
      const std::string* text = value.get_if<std::string>();
      c.bytes += text != nullptr ? text->size() + 4 : 8;
    }
  }
  // Every typed column takes one entry per row: a null where the row has no value.
  for (auto& [name, column] : c.by_name) {
    // A column still `row` entries long got no value in this row. One first met at row 5 was
    // filled with 5 nulls and then its value, so it is 6 long and is left alone. A null record,
    // such as a tombstone's, adds a null to every typed column.
    if (column.builder && column.builder->length() == row) (void)column.builder->AppendNull();
  }
}

// The builders' columns as arrays, with the untyped names; none when there
// is nothing to write.
std::optional<TypedColumnsBuilder::Finished> TypedColumnsBuilder::finish_arrays() {
  Columns& c = *columns_;
  Finished out;
  // The map iterates in name order, and names and arrays are pushed together, so index i means the
  // same column in both.
  for (auto& [name, column] : c.by_name) {
    if (column.untyped || !column.builder) {
      // No builder and typed: the name's every value was a stored null,
      // which only the rows can give back.
      out.untyped.insert(name);
      continue;
    }
    std::shared_ptr<arrow::Array> array;
    // Append statuses were dropped while rows came in, so this length test is what notices a
    // builder without one entry per row.
    if (!column.builder->Finish(&array).ok() || array->length() != c.rows) return std::nullopt;
    out.names.push_back(name);
    out.arrays.push_back(std::move(array));
  }
  // Finishing uses up the builders and the ids; finishing again without new rows finds no arrays
  // and gives nullopt.
  c.by_name.clear();
  if (c.given_up || out.arrays.empty() || c.rows == 0) return std::nullopt;
  out.rows = c.rows;
  if (c.ids_given) out.ids = std::move(c.ids);
  return out;
}

// Writes the VTC1 layout: one uncompressed Parquet file with all typed columns, the untyped names
// in its schema metadata, then a CRC-32 of the file and the magic. Row ids are not written in this
// layout.
std::optional<std::string> TypedColumnsBuilder::finish_former_layout() {
  std::optional<Finished> finished = finish_arrays();
  if (!finished) return std::nullopt;
  std::vector<std::shared_ptr<arrow::Field>> fields;
  for (size_t i = 0; i < finished->names.size(); ++i) {
    fields.push_back(arrow::field(finished->names[i], finished->arrays[i]->type(), true));
  }
  auto metadata = arrow::key_value_metadata({std::string(kUntypedKey)}, {encode_names(finished->untyped)});
  auto table = arrow::Table::Make(arrow::schema(fields, metadata), finished->arrays, finished->rows);
  auto sink = arrow::io::BufferOutputStream::Create();
  if (!sink.ok()) return std::nullopt;
  parquet::WriterProperties::Builder properties;
  properties.compression(parquet::Compression::UNCOMPRESSED)->disable_statistics();
  parquet::ArrowWriterProperties::Builder arrow_properties;
  arrow_properties.store_schema();
  if (!parquet::arrow::WriteTable(*table, arrow::default_memory_pool(), *sink, kRowGroupRows, properties.build(),
                                  arrow_properties.build())
           .ok()) {
    return std::nullopt;
  }
  auto buffer = (*sink)->Finish();
  if (!buffer.ok()) return std::nullopt;
  std::string out((*buffer)->ToString());
  // The checksum is taken before anything is appended, so it covers the Parquet file alone, as
  // read_former_layout expects.
  const uint32_t crc = crc_of(out);
  put_u32(out, crc);
  out.append(kFormerMagic);
  return out;
}

std::optional<std::string> TypedColumnsBuilder::finish() { return finish_chunked(true); }

std::optional<std::string> TypedColumnsBuilder::finish_without_block_sums() { return finish_chunked(false); }

// The object is laid out as columns, ids, block sums, directory, directory length, directory
// CRC-32 and magic. The data comes first because the directory needs its final offsets and
// checksums.
std::optional<std::string> TypedColumnsBuilder::finish_chunked(bool block_sums) {
  std::optional<Finished> finished = finish_arrays();
  if (!finished) return std::nullopt;
  std::string out;
  std::vector<TypedColumnEntry> entries;
  entries.reserve(finished->names.size());
  for (size_t i = 0; i < finished->names.size(); ++i) {
    const arrow::Array& array = *finished->arrays[i];
    const Kind kind = kind_of(*array.type());
    const uint64_t column_start = out.size();
    TypedColumnEntry entry;
    entry.kind = kind;
    // Coding is decided for the whole column, so either all of its row chunks hold codes or all
    // hold plain values.
    std::optional<CodedColumn> coded = coded_column(array);
    if (coded) {
      // Codes run from 0 to the number of distinct values, so 254 values still use one byte and
      // 255 switch to two.
      entry.code_width = coded->distinct() < 255 ? 1 : 2;
      entry.dictionary = write_checked_chunk(out, column_start, coded->distinct(), [&](TypedColumnChunk& chunk) {
        write_chunk(*coded->dictionary, 0, static_cast<uint32_t>(coded->distinct()), kind, out, chunk);
      });
    }
    for (int64_t first = 0; first < finished->rows; first += kTypedChunkRows) {
      const auto rows = static_cast<uint32_t>(std::min<int64_t>(kTypedChunkRows, finished->rows - first));
      entry.chunks.push_back(write_checked_chunk(out, column_start, rows, [&](TypedColumnChunk& chunk) {
        if (!coded) {
          write_chunk(array, first, rows, kind, out, chunk);
          return;
        }
        // Codes are written low byte first, one or two bytes each, and a 0 counts as a null, since
        // a coded chunk has no validity bitmap.
        for (uint32_t r = 0; r < rows; ++r) {
          const uint32_t code = coded->rows[static_cast<size_t>(first) + r];
          chunk.nulls += code == 0 ? 1 : 0;
          for (int b = 0; b < entry.code_width; ++b) out.push_back(static_cast<char>((code >> (8 * b)) & 0xff));
        }
      }));
    }
    entry.offset = column_start;
    entry.length = out.size() - column_start;
    entries.push_back(std::move(entry));
  }
  const uint64_t ids_start = out.size();
  std::vector<TypedColumnChunk> id_chunks;
  // `first` counts rows, and each has 16 bytes. With no ids the loop does not run and the range
  // stays empty.
  for (size_t first = 0; first * 16 < finished->ids.size(); first += kTypedIdChunkRows) {
    const size_t rows = std::min<size_t>(kTypedIdChunkRows, finished->ids.size() / 16 - first);
    id_chunks.push_back(write_checked_chunk(out, ids_start, rows, [&](TypedColumnChunk&) {
      out.append(std::string_view(finished->ids).substr(first * 16, rows * 16));
    }));
  }
  const uint64_t ids_end = out.size();
  if (block_sums) {
    for (TypedColumnEntry& entry : entries) {
      entry.block_sums_offset = out.size();
      // Blocks are counted from each chunk's start, not from the column's, so no block spans two
      // chunks. With blocks of 4096 bytes a chunk of 10000 gets three sums, the last over 1808
      // bytes.
      auto sum_blocks = [&](const TypedColumnChunk& chunk) {
        const uint64_t start = entry.offset + chunk.offset;
        for (uint64_t at = 0; at < chunk.bytes; at += kTypedSeekBlockBytes) {
          const uint64_t n = std::min<uint64_t>(kTypedSeekBlockBytes, chunk.bytes - at);
          // The checksum is computed before put_u32 grows `out`, so the view into it is still
          // valid when it is read.
          put_u32(out, crc_of(std::string_view(out).substr(start + at, n)));
        }
      };
      // Dictionary first, then the row chunks: typed_block_sums_length counts in the same order,
      // and a block's index in the sums depends on it.
      if (entry.code_width != 0) sum_blocks(entry.dictionary);
      for (const TypedColumnChunk& chunk : entry.chunks) sum_blocks(chunk);
      entry.block_sums_crc = crc_of(std::string_view(out).substr(entry.block_sums_offset));
    }
  }
  std::string directory;
  // parse_directory reads these fields by position, so any change in order or width has to be made
  // in both places. The block size is present only in the layouts that have block sums.
  put_u64(directory, static_cast<uint64_t>(finished->rows));
  if (block_sums) put_u32(directory, kTypedSeekBlockBytes);
  put_u32(directory, static_cast<uint32_t>(finished->untyped.size()));
  for (const std::string& name : finished->untyped) put_text(directory, name);
  put_u32(directory, static_cast<uint32_t>(entries.size()));
  for (size_t i = 0; i < entries.size(); ++i) {
    const TypedColumnEntry& entry = entries[i];
    put_text(directory, finished->names[i]);
    directory.push_back(static_cast<char>(kind_code(entry.kind)));
    directory.push_back(static_cast<char>(entry.code_width));
    put_u64(directory, entry.offset);
    put_u64(directory, entry.length);
    if (entry.code_width != 0) put_chunk(directory, entry.dictionary);
    put_u32(directory, static_cast<uint32_t>(entry.chunks.size()));
    for (const TypedColumnChunk& chunk : entry.chunks) put_chunk(directory, chunk);
    if (block_sums) {
      put_u64(directory, entry.block_sums_offset);
      put_u32(directory, entry.block_sums_crc);
    }
  }
  put_u64(directory, ids_start);
  put_u64(directory, ids_end - ids_start);
  put_u32(directory, static_cast<uint32_t>(id_chunks.size()));
  for (const TypedColumnChunk& chunk : id_chunks) put_chunk(directory, chunk);
  out += directory;
  // The trailer has a fixed size of 4 + 4 + 4 bytes, so a reader can find the directory's length
  // without knowing anything else.
  put_u32(out, static_cast<uint32_t>(directory.size()));
  put_u32(out, crc_of(directory));
  out.append(block_sums ? kMagic : kUnblockedMagic);
  return out;
}

namespace {

std::optional<TypedColumns> read_former_layout(std::string_view bytes, const std::set<std::string>& names) {
  if (bytes.size() <= kFormerTrailer || !bytes.ends_with(kFormerMagic)) return std::nullopt;
  const std::string_view body = bytes.substr(0, bytes.size() - kFormerTrailer);
  uint32_t stored = 0;
  for (int i = 0; i < 4; ++i) stored |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[body.size() + i])) << (8 * i);
  // The checksum is tested before Parquet sees the bytes. The reader below may still throw on a
  // body it cannot parse, which the catch turns into nullopt.
  if (page_crc32(std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size())) != stored) return std::nullopt;
  try {
    auto buffer = std::make_shared<arrow::Buffer>(reinterpret_cast<const uint8_t*>(body.data()),
                                                  static_cast<int64_t>(body.size()));
    auto opened = parquet::arrow::OpenFile(std::make_shared<arrow::io::BufferReader>(buffer),
                                           arrow::default_memory_pool());
    if (!opened.ok()) return std::nullopt;
    std::unique_ptr<parquet::arrow::FileReader> reader = std::move(opened).ValueUnsafe();
    std::shared_ptr<arrow::Schema> schema;
    if (!reader->GetSchema(&schema).ok()) return std::nullopt;
    TypedColumns out;
    out.rows = reader->parquet_reader()->metadata()->num_rows();
    const auto metadata = schema->metadata();
    // The writer stores the list of untyped names even when it is empty, so a file without that
    // entry is not one of this layout.
    if (!metadata) return std::nullopt;
    auto untyped = metadata->Get(std::string(kUntypedKey));
    if (!untyped.ok()) return std::nullopt;
    std::optional<std::set<std::string>> untyped_names = decode_names(*untyped);
    if (!untyped_names) return std::nullopt;
    out.untyped = std::move(*untyped_names);
    for (int i = 0; i < schema->num_fields(); ++i) {
      const std::string& name = schema->field(i)->name();
      // The same rules as for the newer directory: known types only, no name twice, and none both
      // typed and untyped.
      if (!expected_type(*schema->field(i)->type()) || out.untyped.contains(name) || out.columns.contains(name)) {
        return std::nullopt;
      }
      if (!names.contains(name)) {
        out.columns.emplace(name, nullptr);  // held, not read
        continue;
      }
      std::shared_ptr<arrow::ChunkedArray> column;
      if (!reader->ReadColumn(i, &column).ok() || column->length() != out.rows ||
          !column->type()->Equals(*schema->field(i)->type())) {
        return std::nullopt;
      }
      out.columns.emplace(name, std::move(column));
    }
    return out;
  } catch (const std::exception&) {  // a malformed footer or page throws from the Parquet reader
    return std::nullopt;
  }
}

}  // namespace

// `tail` is the end of an object of `object_size` bytes, of whatever length the caller fetched.
// The result says that the directory was parsed, that more bytes are needed, or that this is the
// VTC1 layout, which has no directory. In every other case the result is returned as it was
// default-made.
TypedColumnsTail read_typed_columns_tail(std::string_view tail, uint64_t object_size) {
  TypedColumnsTail out;
  if (tail.size() > object_size) return out;
  if (tail.ends_with(kFormerMagic)) {
    out.kind = TypedColumnsTail::Kind::kFormerLayout;
    return out;
  }
  const bool lists_nulls = tail.ends_with(kMagic);
  const bool block_sums = lists_nulls || tail.ends_with(kNullBlindMagic);
  // The size test comes first, because the trailer is cut from the tail just below.
  if (tail.size() < kTrailer || (!block_sums && !tail.ends_with(kUnblockedMagic))) return out;
  Cursor trailer(tail.substr(tail.size() - kTrailer));
  const uint64_t length = trailer.u32();
  const uint32_t crc = trailer.u32();
  // The object is at least as long as the tail, which holds 12 bytes or more, so the subtraction
  // cannot wrap.
  if (length > object_size - kTrailer) return out;
  // A directory of 5000 bytes does not fit in a tail of 4096, so `need` is 5012; the caller can
  // call again with a tail at least that long.
  if (length + kTrailer > tail.size()) {
    out.kind = TypedColumnsTail::Kind::kNeedMore;
    out.need = length + kTrailer;
    return out;
  }
  const std::string_view directory = tail.substr(tail.size() - kTrailer - length, length);
  if (crc_of(directory) != crc) return out;
  // The directory's own start becomes the data's end, so no column, id or block sum range may
  // reach into it.
  std::optional<TypedColumnsDirectory> parsed = parse_directory(directory, object_size - kTrailer - length, block_sums);
  if (!parsed) return out;
  parsed->untyped_lists_nulls = lists_nulls;
  out.kind = TypedColumnsTail::Kind::kDirectory;
  out.directory = std::make_shared<const TypedColumnsDirectory>(std::move(*parsed));
  // Runs to the end of the tail, so it includes the trailer as well as the directory.
  out.directory_bytes = tail.substr(tail.size() - kTrailer - length);
  return out;
}

// `bytes` must be exactly the column's range. For a coded column `values` holds the dictionary as
// its first chunk and the rows come as codes, or as counts per code with counts_only; otherwise
// `values` holds the rows. counts_only changes nothing for a plain column.
std::optional<TypedColumnValues> read_typed_column(const TypedColumnEntry& entry, std::string_view bytes,
                                                   int64_t rows, bool counts_only, const SharedBytes& owner) {
  if (bytes.size() != entry.length) return std::nullopt;
  // Bounds are tested here as well, because substr would throw on an offset past the end.
  auto piece = [&](const TypedColumnChunk& chunk) -> std::optional<std::string_view> {
    if (chunk.offset > bytes.size() || chunk.bytes > bytes.size() - chunk.offset) return std::nullopt;
    return bytes.substr(chunk.offset, chunk.bytes);
  };
  TypedColumnValues out;
  arrow::ArrayVector chunks;
  int64_t seen = 0;
  if (entry.code_width != 0) {
    std::optional<std::string_view> held = piece(entry.dictionary);
    std::shared_ptr<arrow::Array> dictionary = held ? chunk_array(entry.kind, entry.dictionary, *held, owner) : nullptr;
    if (!dictionary) return std::nullopt;
    chunks.push_back(std::move(dictionary));
    out.coded = true;
    if (counts_only) {
      // One count for each dictionary entry, plus index 0 for null rows.
      out.counts.assign(size_t{entry.dictionary.rows} + 1, 0);
    } else {
      out.codes.reserve(static_cast<size_t>(rows));
    }
  }
  for (const TypedColumnChunk& chunk : entry.chunks) {
    std::optional<std::string_view> held = piece(chunk);
    if (!held) return std::nullopt;
    if (out.coded) {
      const bool read = counts_only ? count_codes(*held, chunk, entry.code_width, out.counts)
                                    : read_codes(*held, chunk, entry.code_width, entry.dictionary.rows, out.codes);
      if (!read) return std::nullopt;
      seen += chunk.rows;
      continue;
    }
    std::shared_ptr<arrow::Array> array = chunk_array(entry.kind, chunk, *held, owner);
    if (!array) return std::nullopt;
    seen += array->length();
    chunks.push_back(std::move(array));
  }
  if (seen != rows) return std::nullopt;
  // The type is passed explicitly so that a column without chunks still has one.
  auto values = arrow::ChunkedArray::Make(std::move(chunks), arrow_type(entry.kind));
  if (!values.ok()) return std::nullopt;
  out.values = *values;
  return out;
}

bool typed_id_chunk_valid(const TypedColumnChunk& chunk, std::string_view bytes) {
  // The sizes are compared first, which also ties the stored 16 bytes per row to the size of
  // IdBytes that the copy below depends on.
  return bytes.size() == chunk.bytes && bytes.size() == uint64_t{chunk.rows} * sizeof(IdBytes) &&
         crc_of(bytes) == chunk.crc;
}

std::optional<std::vector<IdBytes>> read_typed_id_chunk(const TypedColumnChunk& chunk, std::string_view bytes) {
  if (!typed_id_chunk_valid(chunk, bytes)) return std::nullopt;
  std::vector<IdBytes> out(chunk.rows);
  if (!out.empty()) std::memcpy(out.data(), bytes.data(), bytes.size());
  return out;
}

// Decodes a number column straight into the caller's arrays, which need room for `rows` entries
// each. A null gives present 0 and word 0, and a double arrives as its bits. On false the arrays
// may be partly filled. The entry has to come from a parsed directory, since chunk ranges are not
// tested again here.
bool read_typed_words(const TypedColumnEntry& entry, std::string_view bytes, int64_t rows, uint64_t* words,
                      uint8_t* present) {
  if (bytes.size() != entry.length || (entry.kind != Kind::kI64 && entry.kind != Kind::kF64)) return false;
  uint64_t row = 0;
  std::vector<uint64_t> dictionary;
  if (entry.code_width != 0) {
    const TypedColumnChunk& chunk = entry.dictionary;
    const std::string_view held = bytes.substr(chunk.offset, chunk.bytes);
    if (crc_of(held) != chunk.crc) return false;
    dictionary.resize(chunk.rows);
    std::memcpy(dictionary.data(), held.data(), 8 * size_t{chunk.rows});
  }
  for (const TypedColumnChunk& chunk : entry.chunks) {
    // Tested before the chunk is decoded, so nothing is written past the caller's arrays.
    if (row + chunk.rows > static_cast<uint64_t>(rows)) return false;
    const std::string_view held = bytes.substr(chunk.offset, chunk.bytes);
    if (crc_of(held) != chunk.crc) return false;
    const auto* at = reinterpret_cast<const uint8_t*>(held.data());
    uint64_t* chunk_words = words + row;
    uint8_t* chunk_present = present + row;
    uint32_t nulls = 0;
    if (entry.code_width != 0) {
      uint32_t highest = 0;
      for (uint32_t r = 0; r < chunk.rows; ++r) {
        const uint32_t code =
            entry.code_width == 1 ? at[r] : static_cast<uint32_t>(at[2 * r] | (at[2 * r + 1] << 8));
        highest = std::max(highest, code);
        nulls += code == 0 ? 1 : 0;
        chunk_present[r] = code != 0 ? 1 : 0;
        // A code beyond the dictionary writes 0 here instead of reading outside it; the test after
        // the loop then refuses the chunk.
        chunk_words[r] = code != 0 && code <= dictionary.size() ? dictionary[code - 1] : 0;
      }
      if (highest > dictionary.size()) return false;
    } else {
      const uint8_t* validity = nullptr;
      if (chunk.nulls != 0) {
        validity = at;
        at += word_aligned(bitmap_bytes(chunk.rows));
      }
      // All values are copied at once, null slots included, and the loop below clears the words of
      // the null rows.
      std::memcpy(chunk_words, at, 8 * size_t{chunk.rows});
      for (uint32_t r = 0; r < chunk.rows; ++r) {
        const bool held_value = validity == nullptr || ((validity[r / 8] >> (r % 8)) & 1) != 0;
        chunk_present[r] = held_value ? 1 : 0;
        nulls += held_value ? 0 : 1;
        if (!held_value) chunk_words[r] = 0;
      }
    }
    if (nulls != chunk.nulls) return false;
    row += chunk.rows;
  }
  return row == static_cast<uint64_t>(rows);
}

// Checks a whole plain chunk: size, checksum, null count and, for strings, the offsets.
// typed_chunk_value and typed_chunk_view test nothing themselves, so a caller needs this to have
// passed before using them.
bool typed_chunk_valid(Kind kind, const TypedColumnChunk& chunk, std::string_view bytes) {
  const uint64_t rows = chunk.rows;
  if (!typed_kind(kind) || bytes.size() != chunk.bytes ||
      bytes.size() != chunk_bytes(kind, rows, chunk.nulls, chunk.text_bytes) || crc_of(bytes) != chunk.crc) {
    return false;
  }
  const auto* at = reinterpret_cast<const uint8_t*>(bytes.data());
  if (chunk.nulls != 0) {
    uint64_t held = 0;
    // Counts the set bits, which are the rows with a value; the other rows must number exactly
    // chunk.nulls.
    for (uint64_t r = 0; r < rows; ++r) held += (at[r / 8] >> (r % 8)) & 1;
    if (rows - held != chunk.nulls) return false;
    at += word_aligned(bitmap_bytes(rows));
  }
  if (kind != Kind::kStr) return true;
  uint32_t before = 0;
  for (uint64_t r = 0; r <= rows; ++r) {
    // Offsets must start at 0, never fall and end at text_bytes. memcpy is used because the bytes
    // may not be aligned for a uint32_t.
    uint32_t offset;
    std::memcpy(&offset, at + 4 * r, 4);
    if ((r == 0 && offset != 0) || offset < before) return false;
    before = offset;
  }
  return before == chunk.text_bytes;
}

// Runs the checks of read_codes and throws the codes away. The sizes are tested first, because
// read_codes trusts them.
bool typed_code_chunk_valid(const TypedColumnEntry& entry, const TypedColumnChunk& chunk, std::string_view bytes) {
  if (entry.code_width != 1 && entry.code_width != 2) return false;
  if (bytes.size() != chunk.bytes || bytes.size() < uint64_t{chunk.rows} * entry.code_width) return false;
  std::vector<uint32_t> codes;
  return read_codes(bytes, chunk, entry.code_width, entry.dictionary.rows, codes);
}

// Reads one row of a plain chunk; nullopt means null. It needs row < chunk.rows and a chunk that
// passed typed_chunk_valid. A dictionary chunk works too, with code - 1 as the row.
std::optional<core::PropertyValue> typed_chunk_value(Kind kind, const TypedColumnChunk& chunk, std::string_view bytes,
                                                     uint32_t row) {
  const auto* at = reinterpret_cast<const uint8_t*>(bytes.data());
  if (chunk.nulls != 0) {
    if (((at[row / 8] >> (row % 8)) & 1) == 0) return std::nullopt;
    at += word_aligned(bitmap_bytes(chunk.rows));
  }
  switch (kind) {
    case Kind::kI64: {
      int64_t value;
      std::memcpy(&value, at + 8 * size_t{row}, 8);
      return core::PropertyValue(value);
    }
    case Kind::kF64: {
      double value;
      std::memcpy(&value, at + 8 * size_t{row}, 8);
      return core::PropertyValue(value);
    }
    case Kind::kBool: return core::PropertyValue(((at[row / 8] >> (row % 8)) & 1) != 0);
    default: {
      // Two neighbouring offsets give a text's start and end. For the texts "ab", "" and "xyz" the
      // offsets are 0, 2, 2, 5, so row 2 starts at 2 and is 3 bytes long.
      uint32_t offsets[2];
      std::memcpy(offsets, at + 4 * size_t{row}, 8);
      const auto* texts = reinterpret_cast<const char*>(at + word_aligned(4 * (uint64_t{chunk.rows} + 1)));
      return core::PropertyValue(std::string(texts + offsets[0], offsets[1] - offsets[0]));
    }
  }
}

// Meant for two passes over a set of rows. With `text` false it fetches the validity byte and the
// value or offset; with `text` true it reads the offset, so that should be in cache by then, and
// fetches the start of the text. The second pass does nothing for numbers and booleans.
void typed_chunk_prefetch(Kind kind, const TypedColumnChunk& chunk, std::string_view bytes, uint32_t row, bool text) {
  const auto* at = reinterpret_cast<const uint8_t*>(bytes.data());
  if (chunk.nulls != 0) {
    if (!text) __builtin_prefetch(at + row / 8);
    at += word_aligned(bitmap_bytes(chunk.rows));
  }
  switch (kind) {
    case Kind::kI64:
    case Kind::kF64:
      if (!text) __builtin_prefetch(at + 8 * size_t{row});
      return;
    case Kind::kBool:
      return;
    default: {
      if (!text) {
        __builtin_prefetch(at + 4 * size_t{row});
        return;
      }
      uint32_t start;
      std::memcpy(&start, at + 4 * size_t{row}, 4);
      __builtin_prefetch(at + word_aligned(4 * (uint64_t{chunk.rows} + 1)) + start);
    }
  }
}

// Finds the chunk's parts once, so a loop over rows need not work out the padding each time. The
// pointers lead into `bytes` and last only as long as those do. `validity` is set only for a chunk
// with nulls, and `texts` only for strings.
TypedChunkView typed_chunk_view(Kind kind, const TypedColumnChunk& chunk, std::string_view bytes) {
  TypedChunkView view;
  const auto* at = reinterpret_cast<const uint8_t*>(bytes.data());
  if (chunk.nulls != 0) {
    view.validity = at;
    at += word_aligned(bitmap_bytes(chunk.rows));
  }
  view.slots = at;
  if (kind == Kind::kStr) view.texts = reinterpret_cast<const char*>(at + word_aligned(4 * (uint64_t{chunk.rows} + 1)));
  return view;
}

// A code of 0 means null; any other code c names row c - 1 of the dictionary chunk. The row is not
// checked against the chunk.
uint32_t typed_chunk_code(uint8_t code_width, std::string_view bytes, uint32_t row) {
  const auto* at = reinterpret_cast<const uint8_t*>(bytes.data());
  return code_width == 1 ? at[row] : static_cast<uint32_t>(at[2 * size_t{row}] | (at[2 * size_t{row} + 1] << 8));
}

// Rounds up, so a short last block counts: 10000 bytes in blocks of 4096 are 3 blocks.
uint64_t typed_chunk_blocks(const TypedColumnChunk& chunk, uint32_t block_bytes) {
  return (chunk.bytes + block_bytes - 1) / block_bytes;
}

uint64_t typed_block_sums_length(const TypedColumnEntry& entry, uint32_t block_bytes) {
  // A block size of 0 stands for a layout without block sums, and returning here also avoids
  // dividing by it.
  if (block_bytes == 0) return 0;
  uint64_t blocks = entry.code_width != 0 ? typed_chunk_blocks(entry.dictionary, block_bytes) : 0;
  for (const TypedColumnChunk& chunk : entry.chunks) blocks += typed_chunk_blocks(chunk, block_bytes);
  return 4 * blocks;
}

// Only the sums are checked here, against the CRC-32 in the directory. Once they pass,
// typed_block_matches can use them to check single blocks of the column.
bool typed_block_sums_valid(const TypedColumnEntry& entry, uint32_t block_bytes, std::string_view sums) {
  return block_bytes != 0 && sums.size() == typed_block_sums_length(entry, block_bytes) &&
         crc_of(sums) == entry.block_sums_crc;
}

// `index` counts blocks through the whole column, the dictionary's first. `block` must be a full
// block, or the shorter rest at a chunk's end, since the checksum was taken over just those bytes.
bool typed_block_matches(std::string_view sums, uint64_t index, std::string_view block) {
  if (index >= sums.size() / 4) return false;
  Cursor in(sums.substr(4 * index, 4));
  return crc_of(block) == in.u32();
}

// Computes where a row's bytes lie within its chunk without touching the chunk, so a caller can
// fetch only the blocks around them. For a number chunk of 100 rows with nulls, row 10 has its
// validity in byte 1; the bitmap takes 13 bytes padded to 16, so the slot is at 16 + 80 = 96.
TypedRowPlace typed_row_place(Kind kind, const TypedColumnChunk& chunk, uint32_t row) {
  TypedRowPlace out;
  uint64_t at = 0;
  if (chunk.nulls != 0) {
    out.validity = row / 8;
    at = word_aligned(bitmap_bytes(chunk.rows));
  }
  switch (kind) {
    case Kind::kI64:
    case Kind::kF64:
      out.slot = at + 8 * uint64_t{row};
      out.slot_bytes = 8;
      break;
    case Kind::kBool:
      out.slot = at + row / 8;
      out.slot_bytes = 1;
      break;
    default:
      out.slot = at + 4 * uint64_t{row};
      // A string's slot is two 4-byte offsets, its own and the next row's, which typed_text_range
      // turns into a range.
      out.slot_bytes = 8;
      out.texts = at + word_aligned(4 * (uint64_t{chunk.rows} + 1));
      break;
  }
  return out;
}

bool typed_row_valid(uint8_t validity_byte, uint32_t row) { return ((validity_byte >> (row % 8)) & 1) != 0; }

// For numbers and booleans only: a string's slot holds offsets and belongs to typed_text_range.
// The slot needs 8 bytes for a number and 1 for a boolean, where `row` picks the bit. Validity has
// to be tested before with typed_row_valid.
core::PropertyValue typed_slot_value(Kind kind, std::string_view slot, uint32_t row) {
  if (kind == Kind::kBool) return core::PropertyValue(((static_cast<uint8_t>(slot[0]) >> (row % 8)) & 1) != 0);
  uint64_t word;
  std::memcpy(&word, slot.data(), 8);
  if (kind == Kind::kF64) return core::PropertyValue(std::bit_cast<double>(word));
  return core::PropertyValue(static_cast<int64_t>(word));
}

std::optional<std::pair<uint64_t, uint64_t>> typed_text_range(const TypedColumnChunk& chunk, const TypedRowPlace& place,
                                                              std::string_view slot) {
  uint32_t offsets[2];
  std::memcpy(offsets, slot.data(), 8);
  // The offsets are tested here because a caller reading by blocks has not checked the whole
  // chunk's offsets. Equal offsets are an empty text and pass. With texts at 16 and offsets 2 and
  // 5 the range is 18 to 21, the end not included.
  if (offsets[0] > offsets[1] || offsets[1] > chunk.text_bytes) return std::nullopt;
  return std::pair<uint64_t, uint64_t>(place.texts + offsets[0], place.texts + offsets[1]);
}

// Expands a coded column to one entry per row; a plain one is returned as it is. It needs the
// codes, so a column read with counts_only does not work here. Gives null when a builder step
// fails.
std::shared_ptr<arrow::ChunkedArray> typed_column_rows(const TypedColumnValues& column) {
  if (!column.coded) return column.values;
  const arrow::ArrayData& dictionary = *column.values->chunk(0)->data();
  std::unique_ptr<arrow::ArrayBuilder> builder = builder_for(kind_of(*column.values->type()));
  for (const uint32_t code : column.codes) {
    // Code 0 becomes a null and code c copies entry c - 1. read_codes has already made sure that
    // no code is beyond the dictionary.
    const arrow::Status status = code == 0 ? builder->AppendNull() : builder->AppendArraySlice(dictionary, code - 1, 1);
    if (!status.ok()) return nullptr;
  }
  std::shared_ptr<arrow::Array> rows;
  if (!builder->Finish(&rows).ok()) return nullptr;
  return std::make_shared<arrow::ChunkedArray>(std::move(rows));
}

// Reads a side-car held whole, in any of its layouts. Columns in `names` are decoded to one entry
// per row, and the others appear with a null pointer, so a caller can tell a column that was not
// asked for from one that is not there. One bad column makes the whole result nullopt.
std::optional<TypedColumns> read_typed_columns(std::string_view bytes, const std::set<std::string>& names) {
  if (bytes.ends_with(kFormerMagic)) return read_former_layout(bytes, names);
  TypedColumnsTail tail = read_typed_columns_tail(bytes, bytes.size());
  if (tail.kind != TypedColumnsTail::Kind::kDirectory) return std::nullopt;
  TypedColumns out;
  out.rows = tail.directory->rows;
  out.untyped = tail.directory->untyped;
  // Stays at its default for a directory without block sums, in which case the test in the loop is
  // skipped.
  const uint32_t block_bytes = tail.directory->block_bytes;
  for (const auto& [name, entry] : tail.directory->columns) {
    // Read whole, the side-car is checked whole, its block sums too.
    if (block_bytes != 0 &&
        !typed_block_sums_valid(entry, block_bytes,
                                bytes.substr(entry.block_sums_offset, typed_block_sums_length(entry, block_bytes)))) {
      return std::nullopt;
    }
    if (!names.contains(name)) {
      out.columns.emplace(name, nullptr);
      continue;
    }
    std::optional<TypedColumnValues> column = read_typed_column(entry, bytes.substr(entry.offset, entry.length), out.rows);
    std::shared_ptr<arrow::ChunkedArray> rows = column ? typed_column_rows(*column) : nullptr;
    if (!rows) return std::nullopt;
    out.columns.emplace(name, std::move(rows));
  }
  return out;
}

}  // namespace velkor::storage
