// Adapter between the scan-column builder and Parquet C++ / Arrow: Parquet
// exceptions and Arrow statuses are converted to storage errors here.
#include "storage/sst/node_column_chunks.h"

#include <algorithm>
#include <atomic>
#include <array>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>

#include <arrow/api.h>
#include <arrow/array/concatenate.h>
#include <arrow/util/bit_util.h>
#include <parquet/arrow/reader.h>
#include <parquet/column_page.h>
#include <parquet/column_reader.h>
#include <parquet/file_reader.h>
#include <parquet/properties.h>
#include <parquet/metadata.h>
#include <parquet/schema.h>

#include "storage/sst/decoded_chunk_pages.h"
#include "storage/sst/dictionary_indices.h"
#include "storage/sst/node_sst_schema.h"
#include "storage/sst/scan_threads.h"
#include "storage/sst/table_validation.h"

namespace velkor::storage {
namespace {

core::Err<StorageError> invariant(std::string text) { return core::Err(StorageError::invariant(std::move(text))); }

// The first leaf column under the top-level field `top`, or -1.
int first_leaf(const parquet::SchemaDescriptor& schema, std::string_view top) {
  for (int i = 0; i < schema.num_columns(); ++i) {
    auto path = schema.Column(i)->path()->ToDotVector();
    if (!path.empty() && path[0] == top) return i;
  }
  return -1;
}

// Where each asked column sits among the file's leaves.
struct Leaves {
  std::vector<int> all;  // ascending, what the row group read decodes
  int overflow = -1;
};

Leaves asked_leaves(const parquet::FileMetaData& metadata, const NodeChunkRequest& request) {
  const parquet::SchemaDescriptor& schema = *metadata.schema();
  Leaves out;
  std::vector<std::string> names;
  if (request.overflow) names.emplace_back(kOverflowColumn);
  if (request.tombstones_and_labels) {
    names.emplace_back(kTombstoneColumn);
    names.emplace_back(kLabelsColumn);
  }
  if (request.ids_and_lsns) {
    names.emplace_back(kNodeIdColumn);
    names.emplace_back(kLsnColumn);
  }
  for (const std::string& property : request.properties) names.push_back(property_column_name(property));
  for (const std::string& name : names) {
    const int leaf = first_leaf(schema, name);
    if (leaf < 0) continue;
    if (name == kOverflowColumn) out.overflow = leaf;
    if (std::find(out.all.begin(), out.all.end(), leaf) == out.all.end()) out.all.push_back(leaf);
  }
  std::sort(out.all.begin(), out.all.end());
  return out;
}

// One array of a row group's column, its chunks joined.
StorageResult<std::shared_ptr<arrow::Array>> joined(const arrow::ChunkedArray& column) {
  if (column.num_chunks() == 1) return column.chunk(0);
  auto array = arrow::Concatenate(column.chunks());
  if (!array.ok()) return invariant("parquet read: " + library_text(array.status().message()));
  return *array;
}

template <class T>
const T* typed(const std::shared_ptr<arrow::Array>& array, arrow::Type::type type) {
  return array && array->type_id() == type ? static_cast<const T*>(array.get()) : nullptr;
}

bool overflow_type(const arrow::DataType& type) {
  if (type.id() == arrow::Type::STRING) return true;
  if (type.id() != arrow::Type::DICTIONARY) return false;
  const auto& dictionary = static_cast<const arrow::DictionaryType&>(type);
  return dictionary.index_type()->id() == arrow::Type::INT32 && dictionary.value_type()->id() == arrow::Type::STRING;
}

// The engine and property columns of one decoded row group, type-checked.
// `arrays` keeps the joined arrays the columns point into.
// `overflow`: the overflow chunks when read apart, else null (read from `table`).
StorageResult<NodeChunkColumns> group_columns(const arrow::Table& table, int64_t rows,
                                              const NodeChunkRequest& request,
                                              std::vector<std::shared_ptr<arrow::Array>>& arrays,
                                              std::vector<std::shared_ptr<arrow::Array>>* overflow_read) {
  NodeChunkColumns out;
  out.rows = rows;
  auto column = [&](std::string_view name) -> StorageResult<std::shared_ptr<arrow::Array>> {
    std::shared_ptr<arrow::ChunkedArray> chunks = table.GetColumnByName(std::string(name));
    if (!chunks) return std::shared_ptr<arrow::Array>();
    if (chunks->length() != rows) {
      return invariant("parquet read: column " + std::string(name) + " has " + std::to_string(chunks->length()) +
                       " values in a row group of " + std::to_string(rows) + " rows");
    }
    VELKOR_ASSIGN_OR_RETURN(auto array, joined(*chunks));
    arrays.push_back(array);
    return array;
  };
  auto missing = [](std::string_view name) { return invariant(std::string(name) + " column missing"); };
  if (request.ids_and_lsns) {
    VELKOR_ASSIGN_OR_RETURN(auto ids, column(kNodeIdColumn));
    out.node_id = typed<arrow::FixedSizeBinaryArray>(ids, arrow::Type::FIXED_SIZE_BINARY);
    if (out.node_id == nullptr) return missing(kNodeIdColumn);
    if (out.node_id->byte_width() != 16) return invariant("node_id row length != 16");
    VELKOR_ASSIGN_OR_RETURN(auto lsns, column(kLsnColumn));
    out.lsn = typed<arrow::UInt64Array>(lsns, arrow::Type::UINT64);
    if (out.lsn == nullptr) return missing(kLsnColumn);
  }
  if (request.tombstones_and_labels) {
    VELKOR_ASSIGN_OR_RETURN(auto tombstones, column(kTombstoneColumn));
    out.tombstone = typed<arrow::BooleanArray>(tombstones, arrow::Type::BOOL);
    if (out.tombstone == nullptr) return missing(kTombstoneColumn);
    VELKOR_ASSIGN_OR_RETURN(auto labels, column(kLabelsColumn));
    out.labels = typed<arrow::ListArray>(labels, arrow::Type::LIST);
    if (out.labels != nullptr && out.labels->values()->type_id() != arrow::Type::UINT32) out.labels = nullptr;
  }
  if (overflow_read != nullptr) {
    out.overflow = std::move(*overflow_read);
  } else if (request.overflow) {
    std::shared_ptr<arrow::ChunkedArray> overflow = table.GetColumnByName(std::string(kOverflowColumn));
    if (!overflow || !overflow_type(*overflow->type())) return missing(kOverflowColumn);
    if (overflow->length() != rows) return invariant("parquet read: overflow column length differs from the row group's");
    out.overflow = overflow->chunks();
  }
  for (const std::string& property : request.properties) {
    VELKOR_ASSIGN_OR_RETURN(auto array, column(property_column_name(property)));
    out.properties.push_back(std::move(array));
  }
  return out;
}

// A row group whose one column asked for is served by pages already decoded.
class DecodedChunk : public parquet::RowGroupReader::Contents {
 public:
  DecodedChunk(std::unique_ptr<parquet::RowGroupMetaData> metadata, std::unique_ptr<parquet::PageReader> pages)
      : metadata_(std::move(metadata)), pages_(std::move(pages)) {}
  std::unique_ptr<parquet::PageReader> GetColumnPageReader(int) override { return std::move(pages_); }
  const parquet::RowGroupMetaData* metadata() const override { return metadata_.get(); }
  const parquet::ReaderProperties* properties() const override { return &node_table_decode_properties(); }

 private:
  std::unique_ptr<parquet::RowGroupMetaData> metadata_;
  std::unique_ptr<parquet::PageReader> pages_;
};

// Reads and hands over the row groups `next` gives out, through a reader of
// its own (so no Parquet state is shared between threads).
class GroupWorker {
 public:
  GroupWorker(const std::shared_ptr<arrow::io::RandomAccessFile>& file,
              const std::shared_ptr<parquet::FileMetaData>& metadata, const NodeChunkRequest& request,
              const Leaves& leaves, const NodeChunkConsumer& consume)
      : file_(file), metadata_(metadata), request_(request), leaves_(leaves), consume_(consume) {}

  StorageResult<void> read(int group) {
    try {
      return read_body(group);
    } catch (const std::exception& e) {
      return invariant(std::string("parquet read: ") + library_text(e.what()));
    }
  }

 private:
  // Parquet's readers of the file, made when first wanted: a group whose
  // overflow chunk is read from its own decoded pages, and no other chunk,
  // never wants them.
  StorageResult<void> open() {
    if (reader_) return {};
    auto parquet_reader = parquet::ParquetFileReader::Open(file_, node_table_decode_properties(), metadata_);
    parquet::ArrowReaderProperties properties;
    properties.set_use_threads(false);
    // Each chunk is read on its own: pre-buffering would join nearby chunks
    // into reads that cross the chunks a ranged file never fetched.
    properties.set_pre_buffer(false);
    if (leaves_.overflow >= 0) properties.set_read_dictionary(leaves_.overflow, true);
    arrow::Status st = parquet::arrow::FileReader::Make(arrow::system_memory_pool(), std::move(parquet_reader),
                                                        properties, &reader_);
    if (!st.ok()) return invariant("parquet build: " + library_text(st.message()));
    return {};
  }

  // The overflow chunk's pages, split and decoded here (decoded_chunk_pages.h);
  // nullopt when they do not all decode so.
  std::optional<std::vector<std::shared_ptr<parquet::Page>>> overflow_pages(int group) {
    std::unique_ptr<parquet::RowGroupMetaData> row_group = metadata_->RowGroup(group);
    std::unique_ptr<parquet::ColumnChunkMetaData> chunk = row_group->ColumnChunk(leaves_.overflow);
    int64_t start = chunk->data_page_offset();
    if (chunk->has_dictionary_page() && chunk->dictionary_page_offset() > 0) {
      start = std::min(start, chunk->dictionary_page_offset());
    }
    const int64_t length = chunk->total_compressed_size();
    auto size = file_->GetSize();
    if (start < 0 || length <= 0 || !size.ok() || length > *size - start) return std::nullopt;
    auto bytes = file_->ReadAt(start, length);
    if (!bytes.ok()) return std::nullopt;
    return decoded_chunk_page_list(*bytes, *chunk, node_table_decode_properties().page_checksum_verification());
  }

  // The overflow chunk's column reader, dictionary exposed where Parquet
  // exposes it: over `pages` when they decoded, else over Parquet's page
  // reader, which reads what the other does not, or says what is wrong.
  std::shared_ptr<parquet::ColumnReader> overflow_column(
      int group, std::optional<std::vector<std::shared_ptr<parquet::Page>>> pages) {
    if (pages) {
      parquet::RowGroupReader reader(
          std::make_unique<DecodedChunk>(metadata_->RowGroup(group), decoded_page_reader(std::move(*pages))));
      return reader.ColumnWithExposeEncoding(leaves_.overflow, parquet::ExposedEncoding::DICTIONARY);
    }
    return reader_->parquet_reader()->RowGroup(group)->ColumnWithExposeEncoding(leaves_.overflow,
                                                                               parquet::ExposedEncoding::DICTIONARY);
  }

  // The overflow chunk of a row group as one dictionary array, read by its
  // dictionary indices (no hash table of the texts); false, and nothing
  // read, when its pages are not all dictionary-encoded. Read straight
  // from its decoded pages when they are as a plain writer gives them
  // (dictionary_indices.h), the rows of each index counted into `rows_of`;
  // else by Parquet's column reader, `rows_of` left empty. When the
  // request counts indices only and the pages allow it, `out` stays empty
  // and `counted_dictionary` is the dictionary.
  StorageResult<bool> read_overflow_indices(int group, int64_t rows, std::vector<std::shared_ptr<arrow::Array>>& out,
                                            std::vector<uint32_t>& rows_of,
                                            std::shared_ptr<arrow::StringArray>& counted_dictionary) {
    const parquet::ColumnDescriptor* descr = metadata_->schema()->Column(leaves_.overflow);
    if (descr->physical_type() != parquet::Type::BYTE_ARRAY || descr->max_definition_level() != 1 ||
        descr->max_repetition_level() != 0) {
      return false;
    }
    std::optional<std::vector<std::shared_ptr<parquet::Page>>> pages = overflow_pages(group);
    if (pages && request_.count_overflow_indices) {
      if (auto values = read_dictionary_indices(*pages, rows, nullptr, rows_of)) {
        counted_dictionary = std::move(*values);
        return true;
      }
      rows_of.clear();
    }
    // The indices go where the caller asks (the rows' codes to come, say),
    // else into a buffer of their own.
    std::shared_ptr<arrow::Buffer> indices;
    int32_t* index = request_.overflow_index_space ? request_.overflow_index_space(group) : nullptr;
    if (index != nullptr) {
      indices = std::make_shared<arrow::MutableBuffer>(reinterpret_cast<uint8_t*>(index),
                                                       rows * static_cast<int64_t>(sizeof(int32_t)));
    } else {
      auto allocated = arrow::AllocateBuffer(rows * static_cast<int64_t>(sizeof(int32_t)), arrow::system_memory_pool());
      if (!allocated.ok()) return invariant("parquet read: " + library_text(allocated.status().message()));
      indices = std::move(*allocated);
      index = reinterpret_cast<int32_t*>(indices->mutable_data());
    }
    auto dictionary_array = [&](std::shared_ptr<arrow::Array> codes, std::shared_ptr<arrow::Array> values) {
      out.push_back(std::make_shared<arrow::DictionaryArray>(arrow::dictionary(arrow::int32(), arrow::utf8()),
                                                             std::move(codes), std::move(values)));
    };
    if (pages) {
      if (auto values = read_dictionary_indices(*pages, rows, index, rows_of)) {
        dictionary_array(std::make_shared<arrow::Int32Array>(rows, std::move(indices)), std::move(*values));
        return true;
      }
      rows_of.clear();
    }
    if (!pages) VELKOR_TRY(open());  // Parquet's page reader reads the chunk
    std::shared_ptr<parquet::ColumnReader> column = overflow_column(group, std::move(pages));
    if (column->GetExposedEncoding() != parquet::ExposedEncoding::DICTIONARY) return false;
    auto* texts = static_cast<parquet::ByteArrayReader*>(column.get());
    // Read a batch at a time, the indices straight into place; a batch
    // with absent values (its levels below the maximum) then moves each
    // index out to its row, from the last row back, giving the absent ones
    // 0 and marking them in a validity bitmap made at the first one.
    constexpr int64_t kBatch = 4096;
    std::array<int16_t, kBatch> levels;
    std::shared_ptr<arrow::Buffer> validity;
    int64_t levels_read = 0;
    int64_t values_read = 0;
    const parquet::ByteArray* dictionary = nullptr;
    int32_t dictionary_length = 0;
    while (levels_read < rows && texts->HasNext()) {
      int64_t batch_values = 0;
      const parquet::ByteArray* batch_dictionary = nullptr;
      int32_t batch_length = 0;
      int32_t* out = index + levels_read;
      const int64_t read = texts->ReadBatchWithDictionary(std::min(kBatch, rows - levels_read), levels.data(), nullptr,
                                                          out, &batch_values, &batch_dictionary, &batch_length);
      if (batch_dictionary != nullptr) {
        dictionary = batch_dictionary;
        dictionary_length = batch_length;
      }
      if (read <= 0) break;
      if (batch_values != read) {
        if (batch_values > read || std::count(levels.begin(), levels.begin() + read, int16_t{1}) != batch_values) {
          return invariant("parquet read: overflow levels disagree with its values");
        }
        if (!validity) {
          auto bitmap = arrow::AllocateBitmap(rows, arrow::system_memory_pool());
          if (!bitmap.ok()) return invariant("parquet read: " + library_text(bitmap.status().message()));
          validity = std::move(*bitmap);
          arrow::bit_util::SetBitsTo(validity->mutable_data(), 0, rows, true);
        }
        uint8_t* bits = validity->mutable_data();
        int64_t value = batch_values;
        for (int64_t i = read; i-- > 0;) {
          if (levels[static_cast<size_t>(i)] == 1) {
            out[i] = out[--value];  // value <= i: moved only to its right
          } else {
            out[i] = 0;
            arrow::bit_util::ClearBit(bits, levels_read + i);
          }
        }
      }
      levels_read += read;
      values_read += batch_values;
    }
    if (levels_read != rows || texts->HasNext()) {
      return invariant("parquet read: overflow column length differs from the row group's");
    }
    if (dictionary == nullptr && values_read > 0) return invariant("parquet read: overflow dictionary missing");
    const int64_t nulls = rows - values_read;
    // The dictionary's texts as one string array, its buffers sized once.
    int64_t text_bytes = 0;
    for (int32_t i = 0; i < dictionary_length; ++i) text_bytes += dictionary[i].len;
    if (text_bytes > std::numeric_limits<int32_t>::max()) return invariant("parquet read: overflow dictionary too large");
    auto offsets = arrow::AllocateBuffer((static_cast<int64_t>(dictionary_length) + 1) * sizeof(int32_t),
                                         arrow::system_memory_pool());
    auto data = arrow::AllocateBuffer(text_bytes, arrow::system_memory_pool());
    if (!offsets.ok()) return invariant("parquet read: " + library_text(offsets.status().message()));
    if (!data.ok()) return invariant("parquet read: " + library_text(data.status().message()));
    auto* offset = reinterpret_cast<int32_t*>((*offsets)->mutable_data());
    uint8_t* bytes = (*data)->mutable_data();
    int32_t at = 0;
    for (int32_t i = 0; i < dictionary_length; ++i) {
      offset[i] = at;
      if (dictionary[i].len != 0) std::memcpy(bytes + at, dictionary[i].ptr, dictionary[i].len);
      at += static_cast<int32_t>(dictionary[i].len);
    }
    offset[dictionary_length] = at;
    auto values = std::make_shared<arrow::StringArray>(dictionary_length, std::move(*offsets), std::move(*data));
    auto codes = std::make_shared<arrow::Int32Array>(rows, std::move(indices), std::move(validity), nulls);
    dictionary_array(std::move(codes), std::move(values));
    return true;
  }

  StorageResult<void> read_body(int group) {
    const int64_t rows = metadata_->RowGroup(group)->num_rows();
    std::vector<std::shared_ptr<arrow::Array>> overflow;
    std::vector<uint32_t> rows_of_index;
    std::shared_ptr<arrow::StringArray> counted_dictionary;
    bool overflow_apart = false;
    if (leaves_.overflow >= 0) {
      VELKOR_ASSIGN_OR_RETURN(overflow_apart,
                              read_overflow_indices(group, rows, overflow, rows_of_index, counted_dictionary));
    }
    std::vector<int> leaves = leaves_.all;
    if (overflow_apart) leaves.erase(std::find(leaves.begin(), leaves.end(), leaves_.overflow));
    std::shared_ptr<arrow::Table> table;
    if (leaves.empty()) {
      table = arrow::Table::Make(arrow::schema(arrow::FieldVector{}), arrow::ChunkedArrayVector{}, rows);
    } else {
      VELKOR_TRY(open());
      arrow::Status st = reader_->ReadRowGroup(group, leaves, &table);
      if (!st.ok()) return invariant("parquet read: " + library_text(st.message()));
    }
    std::vector<std::shared_ptr<arrow::Array>> arrays;
    VELKOR_ASSIGN_OR_RETURN(NodeChunkColumns columns,
                            group_columns(*table, rows, request_, arrays, overflow_apart ? &overflow : nullptr));
    columns.overflow_rows_per_index = std::move(rows_of_index);
    columns.overflow_dictionary = std::move(counted_dictionary);
    if (request_.ids_and_lsns) {
      auto schema = arrow::schema({arrow::field(std::string(kNodeIdColumn), arrow::fixed_size_binary(16))});
      auto batch = arrow::RecordBatch::Make(schema, rows, {arrays.front()});
      VELKOR_TRY(check_decoded_ids(*metadata_, {group}, {batch}));
    }
    return consume_(group, columns);
  }

  const std::shared_ptr<arrow::io::RandomAccessFile>& file_;
  const std::shared_ptr<parquet::FileMetaData>& metadata_;
  const NodeChunkRequest& request_;
  const Leaves& leaves_;
  const NodeChunkConsumer& consume_;
  std::unique_ptr<parquet::arrow::FileReader> reader_;
};

}  // namespace

StorageResult<std::vector<NodeChunkSpan>> node_chunk_spans(const parquet::FileMetaData& metadata,
                                                           const NodeChunkRequest& request) try {
  const Leaves leaves = asked_leaves(metadata, request);
  std::vector<NodeChunkSpan> spans;
  for (int g = 0; g < metadata.num_row_groups(); ++g) {
    auto group = metadata.RowGroup(g);
    for (int leaf : leaves.all) {
      auto chunk = group->ColumnChunk(leaf);
      int64_t start = chunk->data_page_offset();
      if (chunk->has_dictionary_page() && chunk->dictionary_page_offset() > 0) {
        start = std::min(start, chunk->dictionary_page_offset());
      }
      const int64_t length = chunk->total_compressed_size();
      if (start < 0 || length < 0) continue;  // the reader's own checks report it
      spans.push_back({static_cast<uint64_t>(start), static_cast<uint64_t>(start) + static_cast<uint64_t>(length)});
    }
  }
  std::sort(spans.begin(), spans.end(), [](const auto& a, const auto& b) { return a.start < b.start; });
  std::vector<NodeChunkSpan> joined;
  for (const NodeChunkSpan& span : spans) {
    if (!joined.empty() && span.start <= joined.back().end) {
      joined.back().end = std::max(joined.back().end, span.end);
    } else {
      joined.push_back(span);
    }
  }
  return joined;
} catch (const std::exception& e) {
  return invariant(std::string("parquet read: ") + library_text(e.what()));
}

std::vector<int64_t> node_row_group_rows(const parquet::FileMetaData& metadata) {
  std::vector<int64_t> rows;
  for (int g = 0; g < metadata.num_row_groups(); ++g) rows.push_back(metadata.RowGroup(g)->num_rows());
  return rows;
}

StorageResult<void> for_each_node_row_group(const std::shared_ptr<arrow::io::RandomAccessFile>& file,
                                            const std::shared_ptr<parquet::FileMetaData>& metadata,
                                            const NodeChunkRequest& request, const NodeChunkConsumer& consume,
                                            ScanThreads* kept) {
  const int groups = metadata->num_row_groups();
  if (groups <= 0) return {};
  const Leaves leaves = asked_leaves(*metadata, request);
  std::vector<std::optional<StorageError>> errors(static_cast<size_t>(groups));
  std::atomic<bool> failed{false};
  run_scan_tasks(
      static_cast<size_t>(groups), [&] { return GroupWorker(file, metadata, request, leaves, consume); },
      [&](GroupWorker& worker, size_t g) {
        if (failed.load()) return;
        StorageResult<void> done = worker.read(static_cast<int>(g));
        if (!done.ok()) {
          errors[g] = std::move(done).error();
          failed = true;
        }
      },
      kept);
  for (auto& error : errors) {
    if (error) return core::Err(std::move(*error));
  }
  return {};
}

}  // namespace velkor::storage
