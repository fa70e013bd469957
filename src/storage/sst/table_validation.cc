// Adapter between the node table checks and Parquet C++: exceptions raised
// while the footer is inspected become storage errors here.
#include "storage/sst/table_validation.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>
#include <string>

#include <arrow/api.h>
#include <arrow/io/memory.h>
#include <parquet/file_reader.h>
#include <parquet/metadata.h>
#include <parquet/properties.h>
#include <parquet/schema.h>
#include <parquet/statistics.h>

#include "storage/sst/arrow_bytes.h"
#include "storage/sst/byte_coding.h"
#include "storage/sst/node_sst_schema.h"
#include "storage/sst/node_sst_writer.h"
#include "storage/sst/node_table_quick_check.h"
#include "storage/sst/page_header_check.h"
#include "storage/sst/row_group_selection.h"

namespace velkor::storage {
namespace {

// A Parquet file opens with a 4-byte magic, so no page can start before byte 4.
constexpr uint64_t kMagicBytes = 4;

// Gives the checks below one form of failure: a corrupted error that carries the table's path. The
// returned Err converts to whichever StorageResult the caller declares.
core::Err<StorageError> mismatch(std::string_view path, std::string detail) {
  return core::Err(StorageError::corrupted(std::string(path), std::move(detail)));
}

// The loop variable is unsigned so that bytes from 0x80 up index the digit table correctly. Byte
// 0xAF gives index 10 and then 15, hence "af".
std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::string key_text(const SstKey& key) {
  return hex(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
}

// The encoded min and max of a column chunk, when its statistics carry both.
struct Bounds {
  std::string min;
  std::string max;
};
std::optional<Bounds> chunk_bounds(const parquet::FileMetaData& metadata, int group, int column) {
  std::shared_ptr<parquet::Statistics> s = metadata.RowGroup(group)->ColumnChunk(column)->statistics();
  // Missing statistics and statistics without a min and max look the same to callers. check_keys
  // and check_u64_range report that as corruption, while check_decoded_ids just skips its range
  // test for the group.
  if (!s || !s->HasMinMax()) return std::nullopt;
  return Bounds{s->EncodeMin(), s->EncodeMax()};
}

// An unsigned 64-bit bound: 8 bytes, little-endian (plain encoding).
std::optional<uint64_t> u64_bound(const std::string& encoded) {
  // The length has to be tested first, since the load reads eight bytes whatever the string holds.
  if (encoded.size() != 8) return std::nullopt;
  return load_u64(reinterpret_cast<const uint8_t*>(encoded.data()));
}

// Checks that the places the footer points to exist and do not collide, before anything relies on
// them. The 8 added bytes are the footer length field and the closing magic. For an object of 1000
// bytes with 200 bytes of metadata, the footer takes 208 bytes, end is 792, and pages must lie in
// bytes 4 to 792.
StorageResult<void> check_layout(std::string_view path, uint64_t object_size, const parquet::FileMetaData& metadata) {
  uint64_t footer_bytes = uint64_t{metadata.size()} + 8;
  if (object_size < kMagicBytes + footer_bytes) {
    return mismatch(path, "node table of " + std::to_string(object_size) + " bytes cannot hold its " +
                              std::to_string(footer_bytes) + "-byte footer");
  }
  const uint64_t end = object_size - footer_bytes;  // where the footer starts
  // Compares length with the room left instead of adding it to start, so huge footer values cannot
  // overflow. The start <= end test must come first or the subtraction would wrap. With end 792, a
  // start of 700 admits a length of 92 but not 93.
  auto inside = [&](int64_t start, int64_t length) {
    return start >= static_cast<int64_t>(kMagicBytes) && length >= 0 &&
           static_cast<uint64_t>(start) <= end && static_cast<uint64_t>(length) <= end - static_cast<uint64_t>(start);
  };
  std::vector<std::pair<int64_t, int64_t>> chunks;  // [start, end) of every column chunk
  for (int g = 0; g < metadata.num_row_groups(); ++g) {
    auto group = metadata.RowGroup(g);
    for (int c = 0; c < metadata.num_columns(); ++c) {
      auto chunk = group->ColumnChunk(c);
      std::string where = "row group " + std::to_string(g) + " column " + std::to_string(c);
      int64_t start = chunk->data_page_offset();
      if (chunk->has_dictionary_page()) {
        // A dictionary page has to precede the data pages that refer to it. When there is one, the
        // chunk begins at the dictionary, so start moves back to it before the range test.
        if (chunk->dictionary_page_offset() >= start) {
          return mismatch(path, "node table " + where + " has its dictionary page at " +
                                    std::to_string(chunk->dictionary_page_offset()) + ", not before its data at " +
                                    std::to_string(start));
        }
        start = chunk->dictionary_page_offset();
      }
      int64_t length = chunk->total_compressed_size();
      // The second condition requires the first data page to begin within the chunk. It also
      // rejects a chunk of length 0, because the difference 0 is then not below the length.
      if (!inside(start, length) || chunk->data_page_offset() - start >= length) {
        return mismatch(path, "node table " + where + " of " + std::to_string(length) + " bytes at " +
                                  std::to_string(start) + " lies outside the pages (bytes 4 to " +
                                  std::to_string(end) + ")");
      }
      // The sum cannot overflow, as inside() has already bounded both numbers by the object's
      // size.
      chunks.emplace_back(start, start + length);
      // Holds for unrepeated columns, where nulls count as values too. A repeated column may hold
      // several values per row, so its count says nothing about rows.
      if (metadata.schema()->Column(c)->max_repetition_level() == 0 && chunk->num_values() != group->num_rows()) {
        return mismatch(path, "node table " + where + " holds " + std::to_string(chunk->num_values()) +
                                  " values for " + std::to_string(group->num_rows()) + " rows");
      }
      // Page indexes are optional in Parquet, so an absent location passes; one that is present
      // must lie between the opening magic and the footer.
      for (const auto& location : {chunk->GetColumnIndexLocation(), chunk->GetOffsetIndexLocation()}) {
        if (location && !inside(location->offset, location->length)) {
          return mismatch(path, "node table " + where + " has a page index entry of " +
                                    std::to_string(location->length) + " bytes at " +
                                    std::to_string(location->offset) + " outside the file");
        }
      }
    }
  }
  // After sorting by start, comparing neighbours is enough: if any two chunks overlap, some
  // adjacent pair does too. Chunks that merely touch pass, so [4, 100) and [100, 200) are fine
  // while [4, 100) and [90, 200) fail at byte 90.
  std::sort(chunks.begin(), chunks.end());
  for (size_t i = 1; i < chunks.size(); ++i) {
    if (chunks[i].first < chunks[i - 1].second) {
      return mismatch(path, "node table column chunks overlap at byte " + std::to_string(chunks[i].first));
    }
  }
  return {};
}

const char* repetition_text(parquet::Repetition::type r) {
  switch (r) {
    case parquet::Repetition::REQUIRED: return "required";
    case parquet::Repetition::OPTIONAL: return "optional";
    case parquet::Repetition::REPEATED: return "repeated";
    default: return "undefined";
  }
}

// What a reader relies on of a leaf column, as one line: path, repetition,
// physical type (with its width when fixed), logical type, levels.
std::string column_text(const parquet::ColumnDescriptor& c) {
  std::string out = c.path()->ToDotString() + " " +
                    repetition_text(c.schema_node()->repetition()) + " " +
                    parquet::TypeToString(c.physical_type());
  // The width is part of the text because two fixed-length columns of different widths would
  // otherwise compare equal here.
  if (c.physical_type() == parquet::Type::FIXED_LEN_BYTE_ARRAY) out += "(" + std::to_string(c.type_length()) + ")";
  out += " " + (c.logical_type() ? c.logical_type()->ToString() : std::string("None"));
  out += " " + parquet::ConvertedTypeToString(c.converted_type());
  return out + " levels " + std::to_string(c.max_definition_level()) + "/" + std::to_string(c.max_repetition_level());
}

// Compares the file with the layout derived from the properties at two levels: first the Arrow
// schema, then the Parquet leaf columns, whose physical types and levels the Arrow schema does not
// spell out. Key-value metadata is ignored in the Arrow comparison.
StorageResult<void> check_schema(std::string_view path, const parquet::FileMetaData& metadata,
                                 const arrow::Schema& file_schema,
                                 std::span<const core::PropertyDefRepr> properties) {
  std::shared_ptr<arrow::Schema> expected = node_sst_file_schema(properties);
  if (!file_schema.Equals(*expected, /*check_metadata=*/false)) {
    return mismatch(path, "node table Arrow schema differs from the node table layout: got " +
                              file_schema.ToString() + ", want " + expected->ToString());
  }
  VELKOR_ASSIGN_OR_RETURN(auto want, node_table_parquet_schema(*expected));
  const parquet::SchemaDescriptor& got = *metadata.schema();
  // Guards the loop below, which uses one index for both schemas. The top-level field count is
  // compared as well, because different nesting can produce the same number of leaves.
  if (got.num_columns() != want->num_columns() || got.group_node()->field_count() != want->group_node()->field_count()) {
    return mismatch(path, "node table has " + std::to_string(got.num_columns()) + " Parquet columns, the layout " +
                              std::to_string(want->num_columns()));
  }
  for (int i = 0; i < got.num_columns(); ++i) {
    std::string a = column_text(*got.Column(i));
    std::string b = column_text(*want->Column(i));
    if (a != b) {
      return mismatch(path, "node table Parquet column " + std::to_string(i) + " differs from the layout: got " + a +
                                ", want " + b);
    }
  }
  return {};
}

// Uses the row group statistics alone, without decoding a page, to show that node ids ascend from
// group to group and that the outermost ids are the descriptor's min_key and max_key.
// check_decoded_ids later ties the decoded values to the same statistics.
StorageResult<void> check_keys(std::string_view path, const SstDescriptor& descriptor,
                               const parquet::FileMetaData& metadata) {
  int column = find_leaf_column(metadata, kNodeIdColumn);
  if (column < 0) return mismatch(path, "node table has no node_id column");
  std::string previous_max;
  for (int g = 0; g < metadata.num_row_groups(); ++g) {
    std::optional<Bounds> b = chunk_bounds(metadata, g, column);
    std::string where = "node table row group " + std::to_string(g);
    if (!b || b->min.size() != 16 || b->max.size() != 16) {
      return mismatch(path, where + " has no 16-byte node_id statistics");
    }
    // std::string compares bytes as unsigned, which is the order wanted for ids. The test against
    // previous_max is strict: a group ending at id 05 followed by one starting at 05 fails, since
    // ranges may not share an id.
    if (b->min > b->max || (g > 0 && b->min <= previous_max)) {
      return mismatch(path, where + " node_id range " + hex(b->min) + ".." + hex(b->max) +
                                " is not ascending after " + hex(previous_max));
    }
    previous_max = b->max;
    std::string_view want_min(reinterpret_cast<const char*>(descriptor.min_key.data()), 16);
    std::string_view want_max(reinterpret_cast<const char*>(descriptor.max_key.data()), 16);
    // Only the first group's minimum and the last group's maximum face the descriptor. A table
    // with a single row group has to satisfy both tests.
    if (g == 0 && b->min != want_min) {
      return mismatch(path, "node table first node_id " + hex(b->min) + " differs from the descriptor's min_key " +
                                key_text(descriptor.min_key));
    }
    if (g + 1 == metadata.num_row_groups() && b->max != want_max) {
      return mismatch(path, "node table last node_id " + hex(b->max) + " differs from the descriptor's max_key " +
                                key_text(descriptor.max_key));
    }
  }
  return {};
}

// The smallest minimum and largest maximum of an unsigned 64-bit column
// over every row group must be [lo, hi].
StorageResult<void> check_u64_range(std::string_view path, const parquet::FileMetaData& metadata,
                                    std::string_view column_name, std::string_view what, uint64_t lo, uint64_t hi) {
  int column = find_leaf_column(metadata, column_name);
  if (column < 0) return mismatch(path, "node table has no " + std::string(column_name) + " column");
  std::optional<uint64_t> min, max;
  for (int g = 0; g < metadata.num_row_groups(); ++g) {
    std::optional<Bounds> b = chunk_bounds(metadata, g, column);
    std::optional<uint64_t> a = b ? u64_bound(b->min) : std::nullopt;
    std::optional<uint64_t> z = b ? u64_bound(b->max) : std::nullopt;
    // Missing statistics, a bound that is not 8 bytes long and a minimum above the maximum are all
    // reported alike as unusable.
    if (!a || !z || *a > *z) {
      return mismatch(path, "node table row group " + std::to_string(g) + " has no usable " +
                                std::string(column_name) + " statistics");
    }
    // value_or seeds the result with the first group's bound. Unlike node ids, these ranges may
    // overlap between groups: 5..9 followed by 2..7 gives 2..9.
    min = std::min(min.value_or(*a), *a);
    max = std::max(max.value_or(*z), *z);
  }
  // The row group test protects the dereferences: without any group, min and max were never set.
  if (metadata.num_row_groups() > 0 && (*min != lo || *max != hi)) {
    return mismatch(path, "node table " + std::string(what) + " range " + std::to_string(*min) + ".." +
                              std::to_string(*max) + " differs from the descriptor's " + std::to_string(lo) + ".." +
                              std::to_string(hi));
  }
  return {};
}

}  // namespace

// Flattens a multi-line library message so it fits into a one-line error: lines are trimmed, blank
// ones dropped and the rest joined. "Invalid: x\n  detail \n" becomes "Invalid: x; detail".
std::string library_text(std::string_view text) {
  std::string out;
  size_t start = 0;
  // Start may equal the size, for empty text or after a final newline. That pass sees an empty
  // line, and setting start to end + 1 then ends the loop.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.remove_suffix(1);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front()))) line.remove_prefix(1);
    if (!line.empty()) {
      if (!out.empty()) out += "; ";
      out += line;
    }
    start = end + 1;
  }
  return out;
}

// Restates errors raised without knowledge of the table as corruption of the table at this path.
// An invariant error, the kind check_decoded_ids returns, gains its path this way; kinds not
// listed pass through unchanged.
StorageError node_table_error(std::string_view path, StorageError error) {
  switch (error.kind()) {
    case StorageError::Kind::kInvariant:
      return StorageError::corrupted(std::string(path), error.text());
    case StorageError::Kind::kJson:
      return StorageError::corrupted(std::string(path), error.message());
    case StorageError::Kind::kCorrupted:
      // Replaces just the placeholder path of an in-memory read. A corrupted error that already
      // names another path is kept as it is.
      if (error.text() == "<in-memory>") return StorageError::corrupted(std::string(path), error.detail());
      return error;
    default:
      return error;
  }
}

// Confirms that decoded batches hold the ids the footer promises. The groups must be listed in the
// order they were decoded, because rows are matched to them purely by position. Batch borders need
// not follow group borders: groups of 3 and 2 rows may arrive as batches of 4 and 1.
StorageResult<void> check_decoded_ids(const parquet::FileMetaData& metadata, const std::vector<int>& groups,
                                      const std::vector<std::shared_ptr<arrow::RecordBatch>>& batches) {
  auto disagree = [](std::string what) {
    return core::Err(StorageError::invariant("decoded node_id values disagree with the row group statistics: " +
                                             std::move(what)));
  };
  int column = find_leaf_column(metadata, kNodeIdColumn);
  int64_t rows = 0;
  for (const auto& batch : batches) rows += batch->num_rows();
  int64_t want = 0;
  for (int g : groups) want += metadata.RowGroup(g)->num_rows();
  // Comparing totals first means the walk below accounts for every decoded row, with none left
  // over after the last group.
  if (rows != want) return disagree(std::to_string(rows) + " rows decoded, the row groups hold " + std::to_string(want));
  // Without a node_id column in the file, the row count is all that can be compared.
  if (column < 0) return {};
  // Walks the ids in order, group by group.
  size_t batch = 0;
  int64_t row = 0;
  const arrow::FixedSizeBinaryArray* ids = nullptr;
  // Yields the next id across batch borders, skipping empty batches. It gives nullopt at the end,
  // for a null, and for a column that is absent or of another type; the caller reports each of
  // these as a row without an id.
  auto next = [&]() -> std::optional<std::string_view> {
    while (batch < batches.size() && row >= batches[batch]->num_rows()) {
      ++batch;
      row = 0;
      // The cached pointer refers to the previous batch's column, so it has to be fetched again
      // for the new batch.
      ids = nullptr;
    }
    if (batch == batches.size()) return std::nullopt;
    if (!ids) {
      auto array = batches[batch]->GetColumnByName(std::string(kNodeIdColumn));
      if (!array || array->type_id() != arrow::Type::FIXED_SIZE_BINARY) return std::nullopt;
      ids = static_cast<const arrow::FixedSizeBinaryArray*>(array.get());
    }
    if (ids->IsNull(row)) return std::nullopt;
    return ids->GetView(row++);
  };
  for (int g : groups) {
    std::optional<Bounds> bounds = chunk_bounds(metadata, g, column);
    int64_t n = metadata.RowGroup(g)->num_rows();
    for (int64_t i = 0; i < n; ++i) {
      std::optional<std::string_view> id = next();
      if (!id) return disagree("row group " + std::to_string(g) + " row " + std::to_string(i) + " has no id");
      // Comes after next() on purpose: the id must be consumed even when the group has no bounds,
      // or later groups would be matched to the wrong rows.
      if (!bounds) continue;
      // Statistics must be exact, not merely wide enough: the first id equals the minimum and the
      // last equals the maximum. In a group of one row, that id has to equal both.
      if (*id < bounds->min || *id > bounds->max || (i == 0 && *id != bounds->min) ||
          (i + 1 == n && *id != bounds->max)) {
        return disagree("row group " + std::to_string(g) + " row " + std::to_string(i) + " holds " + hex(*id) +
                        ", the group's range is " + hex(bounds->min) + ".." + hex(bounds->max));
      }
    }
  }
  return {};
}

// Built once on first use, which C++ makes thread-safe for a local static, and valid for the rest
// of the program. The change is made on a copy, so the library's defaults stay as they are for
// other readers.
const parquet::ReaderProperties& node_table_reader_properties() {
  static const parquet::ReaderProperties properties = [] {
    parquet::ReaderProperties p = parquet::default_reader_properties();
    p.set_page_checksum_verification(true);
    return p;
  }();
  return properties;
}

// Returns the file's key-value metadata if some top-level column name starts with the property
// prefix, and null otherwise. Callers must also expect null when property columns exist but the
// file carries no such metadata.
std::shared_ptr<const arrow::KeyValueMetadata> node_table_schema_metadata(const parquet::FileMetaData& metadata) {
  const parquet::schema::GroupNode& root = *metadata.schema()->group_node();
  for (int i = 0; i < root.field_count(); ++i) {
    if (root.field(i)->name().starts_with(kPropertyColumnPrefix)) return metadata.key_value_metadata();
  }
  return nullptr;
}

const parquet::ReaderProperties& node_table_decode_properties() {
  static const parquet::ReaderProperties properties = [] {
    // Decoding allocates from the system pool instead of Arrow's default one. The checksum setting
    // is copied from node_table_reader_properties, so the two sets of properties cannot drift
    // apart.
    parquet::ReaderProperties p(arrow::system_memory_pool());
    p.set_page_checksum_verification(node_table_reader_properties().page_checksum_verification());
    return p;
  }();
  return properties;
}

// Checks the pages of one row group against a window of the file, where bytes[0] is file offset
// bytes_start. Offsets in the footer count from the start of the file and must be shifted. With
// bytes_start 1000 and a 500-byte window, a 300-byte chunk at offset 1200 becomes bytes 200 to 500
// and just fits.
StorageResult<void> check_node_table_pages(std::string_view path, const parquet::FileMetaData& metadata,
                                           std::span<const uint8_t> bytes, uint64_t bytes_start, int group) {
  try {
    const parquet::SchemaDescriptor& schema = *metadata.schema();
    auto row_group = metadata.RowGroup(group);
    for (int c = 0; c < row_group->num_columns(); ++c) {
      auto chunk = row_group->ColumnChunk(c);
      // The chunk starts at whichever page comes first. A dictionary offset of 0 is ignored,
      // because the opening magic occupies that position.
      const int64_t first = chunk->has_dictionary_page() && chunk->dictionary_page_offset() > 0
                                ? std::min(chunk->dictionary_page_offset(), chunk->data_page_offset())
                                : chunk->data_page_offset();
      const int64_t size = chunk->total_compressed_size();
      // The order matters: negative values are refused before the casts to unsigned, and each
      // subtraction runs only once its result is known not to wrap.
      if (first < 0 || size < 0 || static_cast<uint64_t>(first) < bytes_start ||
          static_cast<uint64_t>(first) - bytes_start > bytes.size() ||
          static_cast<uint64_t>(size) > bytes.size() - (static_cast<uint64_t>(first) - bytes_start)) {
        return mismatch(path, "column chunk " + std::to_string(c) + " of row group " + std::to_string(group) +
                                  " lies outside the table");
      }
      const parquet::ColumnDescriptor& descr = *schema.Column(c);
      PageLevels levels{descr.max_definition_level(), descr.max_repetition_level()};
      // A value here means failure and holds its description. The pages are passed as a slice of
      // the window, but their position is given as a file offset.
      if (auto failure = chunk_pages_failure(bytes.subspan(static_cast<size_t>(first - bytes_start), static_cast<size_t>(size)),
                                             static_cast<uint64_t>(first), *chunk, levels, row_group->num_rows())) {
        return mismatch(path, "column " + descr.path()->ToDotString() + " of row group " + std::to_string(group) +
                                  ": " + *failure);
      }
    }
  } catch (const std::exception& e) {
    return mismatch(path, std::string("unreadable footer: ") + library_text(e.what()));
  }
  return {};
}

// Parses the footer and then checks the pages of every row group, so metadata is returned only for
// a table whose pages passed. It needs the complete object in memory. Library exceptions from
// opening the file become corrupted errors.
StorageResult<std::shared_ptr<parquet::FileMetaData>> node_table_metadata(std::string_view path,
                                                                          const SharedBytes& bytes) {
  std::shared_ptr<parquet::FileMetaData> metadata;
  try {
    auto file = parquet::ParquetFileReader::Open(bytes_reader(bytes), node_table_reader_properties());
    metadata = file->metadata();
  } catch (const std::exception& e) {
    return mismatch(path, std::string("unreadable footer: ") + library_text(e.what()));
  }
  std::span<const uint8_t> all(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size());
  // The buffer is the whole file, so the window starts at offset 0 and footer offsets apply
  // directly.
  for (int g = 0; g < metadata->num_row_groups(); ++g) VELKOR_TRY(check_node_table_pages(path, *metadata, all, 0, g));
  return metadata;
}

// Serialises the parsed metadata again and hashes the result instead of the footer's raw bytes. A
// caller that holds just the parsed footer can therefore compute the same value as one that holds
// the table. A failure to allocate or write gives nullopt.
std::optional<uint64_t> node_table_footer_hash(const parquet::FileMetaData& metadata) {
  try {
    auto out = arrow::io::BufferOutputStream::Create(4096, arrow::system_memory_pool());
    if (!out.ok()) return std::nullopt;
    metadata.WriteTo(out->get());
    auto buffer = (*out)->Finish();
    if (!buffer.ok()) return std::nullopt;
    return xxh3_64((*buffer)->data(), static_cast<size_t>((*buffer)->size()));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<uint64_t> node_table_footer_hash(std::string_view table_bytes) {
  // Twelve bytes are the least a file can have: the opening magic, the 4-byte footer length and
  // the closing magic.
  if (table_bytes.size() < 12 || table_bytes.substr(table_bytes.size() - 4) != "PAR1") return std::nullopt;
  uint32_t length = load_u32(reinterpret_cast<const uint8_t*>(table_bytes.data()) + table_bytes.size() - 8);
  // Keeps the pointer below from landing before the buffer. In a table of 1000 bytes with a footer
  // length of 200, the metadata starts at 1000 - 8 - 200 = 792.
  if (length > table_bytes.size() - 8) return std::nullopt;
  try {
    // Make takes the length by pointer and may write back the number of bytes it consumed, which
    // is why length is not const.
    auto metadata = parquet::FileMetaData::Make(table_bytes.data() + table_bytes.size() - 8 - length, &length);
    return node_table_footer_hash(*metadata);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

StorageResult<void> check_node_table(std::string_view path, const SstDescriptor& descriptor, uint64_t object_size,
                                     const parquet::FileMetaData& metadata, const arrow::Schema& file_schema,
                                     std::span<const core::PropertyDefRepr> properties) {
  // Page checksums do not cover the footer, and every read trusts it.
  if (descriptor.footer_xxhash3_64 && node_table_footer_hash(metadata) != descriptor.footer_xxhash3_64) {
    return mismatch(path, "node table footer differs from the one its descriptor records");
  }
  // A table that passes, the usual case, is recognised without rendering
  // any text; the checks one by one then only say what is wrong.
  if (node_table_passes_checks(descriptor, object_size, metadata, file_schema, properties)) return {};
  // The result of these checks is final: a table the quick test turns down is still accepted if
  // none of them finds a difference.
  return check_node_table_one_by_one(path, descriptor, object_size, metadata, file_schema, properties);
}

// Runs from cheap totals to detailed statistics and returns the first difference found, as text
// naming both values. The object size is compared outside the try block because it needs nothing
// from the Parquet library.
StorageResult<void> check_node_table_one_by_one(std::string_view path, const SstDescriptor& descriptor,
                                                uint64_t object_size, const parquet::FileMetaData& metadata,
                                                const arrow::Schema& file_schema,
                                                std::span<const core::PropertyDefRepr> properties) {
  if (object_size != descriptor.size_bytes) {
    return mismatch(path, "node table object of " + std::to_string(object_size) +
                              " bytes differs from the descriptor's size_bytes " +
                              std::to_string(descriptor.size_bytes));
  }
  try {
    if (metadata.num_rows() < 0 || static_cast<uint64_t>(metadata.num_rows()) != descriptor.row_count) {
      return mismatch(path, "node table row count " + std::to_string(metadata.num_rows()) +
                                " differs from the descriptor's " + std::to_string(descriptor.row_count));
    }
    int64_t rows = 0;
    for (int g = 0; g < metadata.num_row_groups(); ++g) {
      int64_t n = metadata.RowGroup(g)->num_rows();
      // Compares with the rows still unclaimed, so the running sum can neither pass the footer's
      // total nor overflow. With a total of 10, groups of 6 and 5 fail at the second, since 5
      // exceeds the remaining 4. Empty groups are refused too.
      if (n <= 0 || n > metadata.num_rows() - rows) {
        return mismatch(path, "node table row group " + std::to_string(g) + " holds " + std::to_string(n) +
                                  " rows beyond the footer's " + std::to_string(metadata.num_rows()));
      }
      rows += n;
    }
    // The loop stops a sum that is too large; this catches one that falls short.
    if (rows != metadata.num_rows()) {
      return mismatch(path, "node table row groups hold " + std::to_string(rows) + " rows, its footer " +
                                std::to_string(metadata.num_rows()));
    }
    // Layout and schema come first, so the key and LSN checks look up their columns in a file
    // already known to match the expected layout.
    VELKOR_TRY(check_layout(path, object_size, metadata));
    VELKOR_TRY(check_schema(path, metadata, file_schema, properties));
    VELKOR_TRY(check_keys(path, descriptor, metadata));
    VELKOR_TRY(check_u64_range(path, metadata, kLsnColumn, "LSN", descriptor.min_lsn, descriptor.max_lsn));
  } catch (const std::exception& e) {
    // Parquet accessors report malformed metadata by throwing; here that becomes a corrupted error
    // like the other findings.
    return mismatch(path, std::string("unreadable footer: ") + library_text(e.what()));
  }
  return {};
}

// Compares just the number of Arrow fields with what the properties call for. Names and types are
// left to check_schema, so passing here does not mean that the layouts agree.
StorageResult<void> check_node_table_field_count(std::string_view name, const arrow::Schema& file_schema,
                                                 std::span<const core::PropertyDefRepr> properties) {
  const int expected = node_sst_field_count(properties);
  if (file_schema.num_fields() == expected) return {};
  return core::Err(StorageError::corrupted(std::string(name), "node SST has " + std::to_string(file_schema.num_fields()) +
                                                     " columns, expected " + std::to_string(expected)));
}

}  // namespace velkor::storage
