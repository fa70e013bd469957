// Adapter between the node table writer and Parquet C++: Parquet and Arrow
// statuses are converted to storage errors here.
#include "storage/sst/node_sst_writer.h"

#include <cstdio>
#include <limits>

#include <arrow/api.h>
#include <arrow/io/memory.h>
#include <arrow/ipc/writer.h>
#include <arrow/util/base64.h>
#include <arrow/util/key_value_metadata.h>
#include <parquet/arrow/schema.h>
#include <parquet/arrow/writer.h>
#include <parquet/file_reader.h>
#include <parquet/file_writer.h>
#include <parquet/metadata.h>
#include <parquet/schema.h>
#include <parquet/statistics.h>

#include "storage/sst/hll_columns.h"
#include "storage/sst/node_batch.h"
#include "storage/sst/node_sst_schema.h"
#include "storage/sst/row_group_selection.h"
#include "storage/sst/stat_scalar_conversion.h"
#include "storage/sst/write_memory_pool.h"

namespace velkor::storage {
namespace {

// Level 1: on property texts in 8,192-row pages it compressed three to
// four times faster than level 6, the node table's longest step in a large
// flush. Texts of random names and numbers came out smaller (a 1M-node
// table: 42.0 MB against 44.2 MB), very repetitive ones up to two fifths
// larger; any level reads back alike.
constexpr int kZstdLevel = 1;
constexpr int64_t kPageBytes = 1 << 20;
// Parquet C++ has no row-count limit for data pages; it checks the page size
// after each write batch, so a 1-byte limit cuts a page after every batch:
// pages of kNodeWriteBatchRows rows, which a point lookup decodes one at a time.
constexpr int64_t kDataPageBytes = 1;

StorageError failure(std::string_view what, const arrow::Status& st) {
  return StorageError::invariant(std::string(what) + ": " + st.message());
}

std::shared_ptr<parquet::WriterProperties> writer_properties() {
  parquet::WriterProperties::Builder b;
  b.memory_pool(write_pool())
      ->compression(parquet::Compression::ZSTD)
      ->compression_level(kZstdLevel)
      ->enable_dictionary()
      // Ids and LSNs are (nearly) unique per row: a dictionary of them is
      // the column again, and a point lookup would decode it whole.
      ->disable_dictionary(std::string(kNodeIdColumn))
      ->disable_dictionary(std::string(kLsnColumn))
      ->encoding(parquet::Encoding::PLAIN)
      ->data_page_version(parquet::ParquetDataPageVersion::V2)
      ->version(parquet::ParquetVersion::PARQUET_2_6)
      ->enable_statistics()
      // A CRC-32 in every page header: readers that verify them refuse a
      // damaged page instead of decoding it into other values.
      ->enable_page_checksum()
      // Parquet C++ writes the offset index only together with the column
      // index; enabling both also keeps statistics out of page headers.
      ->enable_write_page_index()
      ->max_row_group_length(kNodeRowGroupRows)
      ->write_batch_size(kNodeWriteBatchRows)
      ->data_pagesize(kDataPageBytes)
      ->dictionary_pagesize_limit(kPageBytes);
  return b.build();
}

std::shared_ptr<parquet::ArrowWriterProperties> arrow_writer_properties() {
  // List leaves keep the Arrow child name "item". A row group's columns
  // are encoded and compressed at once on Arrow's CPU pool (buffered row
  // groups): the bytes are those of writing them one after another.
  return parquet::ArrowWriterProperties::Builder().disable_compliant_nested_types()->set_use_threads(true)->build();
}

// The "ARROW:schema" entry: Base64 of the IPC schema message with its
// continuation marker and length prefix.
arrow::Result<std::shared_ptr<const arrow::KeyValueMetadata>> schema_metadata(
    const arrow::Schema& schema) {
  ARROW_ASSIGN_OR_RAISE(auto serialized, arrow::ipc::SerializeSchema(schema));
  return arrow::key_value_metadata({"ARROW:schema"},
                                   {arrow::util::base64_encode(serialized->ToString())});
}

// The converter's Parquet schema with the root group renamed "arrow_schema"
// (the converter names it "schema").
arrow::Result<std::shared_ptr<parquet::schema::GroupNode>> parquet_root(const arrow::Schema& schema) {
  std::shared_ptr<parquet::SchemaDescriptor> descriptor;
  ARROW_RETURN_NOT_OK(
      parquet::arrow::ToParquetSchema(&schema, *writer_properties(), *arrow_writer_properties(), &descriptor));
  const auto& converted = static_cast<const parquet::schema::GroupNode&>(*descriptor->schema_root());
  parquet::schema::NodeVector fields;
  for (int i = 0; i < converted.field_count(); ++i) fields.push_back(converted.field(i));
  return std::static_pointer_cast<parquet::schema::GroupNode>(
      parquet::schema::GroupNode::Make("arrow_schema", parquet::Repetition::REQUIRED, fields));
}

// Opens the Parquet writer over `sink`.
arrow::Result<std::unique_ptr<parquet::arrow::FileWriter>> open_writer(
    const std::shared_ptr<arrow::Schema>& schema,
    const std::shared_ptr<arrow::io::OutputStream>& sink) {
  auto props = writer_properties();
  auto arrow_props = arrow_writer_properties();
  ARROW_ASSIGN_OR_RAISE(auto root, parquet_root(*schema));
  ARROW_ASSIGN_OR_RAISE(auto metadata, schema_metadata(*schema));
  std::unique_ptr<parquet::ParquetFileWriter> base;
  PARQUET_CATCH_NOT_OK(base = parquet::ParquetFileWriter::Open(sink, root, props, metadata));
  std::unique_ptr<parquet::arrow::FileWriter> writer;
  ARROW_RETURN_NOT_OK(parquet::arrow::FileWriter::Make(write_pool(), std::move(base),
                                                       schema, arrow_props, &writer));
  return writer;
}

// The batch's columns as the file stores them: FloatVector columns become
// variable lists whose null entries are empty.
arrow::Result<std::shared_ptr<arrow::RecordBatch>> to_file_batch(
    const std::shared_ptr<arrow::RecordBatch>& batch, const std::shared_ptr<arrow::Schema>& file_schema) {
  arrow::ArrayVector columns = batch->columns();
  for (int c = 0; c < batch->num_columns(); ++c) {
    if (columns[c]->type_id() != arrow::Type::FIXED_SIZE_LIST) continue;
    const auto& list = static_cast<const arrow::FixedSizeListArray&>(*columns[c]);
    const auto& values = static_cast<const arrow::FloatArray&>(*list.values());
    const int32_t size = list.list_type()->list_size();
    arrow::Int32Builder offsets(write_pool());
    arrow::FloatBuilder kept(write_pool());
    ARROW_RETURN_NOT_OK(offsets.Reserve(list.length() + 1));
    int64_t end = 0;
    offsets.UnsafeAppend(0);
    for (int64_t i = 0; i < list.length(); ++i) {
      if (list.IsValid(i) && size > 0) {
        ARROW_RETURN_NOT_OK(kept.AppendValues(values.raw_values() + list.value_offset(i), size));
        end += size;
      }
      if (end > INT32_MAX) return arrow::Status::CapacityError("float vector column exceeds 2^31 - 1 values");
      offsets.UnsafeAppend(static_cast<int32_t>(end));
    }
    ARROW_ASSIGN_OR_RAISE(auto offset_array, offsets.Finish());
    ARROW_ASSIGN_OR_RAISE(auto value_array, kept.Finish());
    ARROW_ASSIGN_OR_RAISE(columns[c], arrow::ListArray::FromArrays(float_vector_file_type(), *offset_array,
                                                                   *value_array, write_pool(),
                                                                   list.null_bitmap(), list.null_count()));
  }
  return arrow::RecordBatch::Make(file_schema, batch->num_rows(), std::move(columns));
}

bool same_schema(const arrow::Schema& a, const arrow::Schema& b) {
  return a.Equals(b, /*check_metadata=*/true);
}

template <class ArrayT>
StorageResult<const ArrayT*> engine_column(const arrow::RecordBatch& batch, std::string_view name,
                                           arrow::Type::type type) {
  auto column = batch.GetColumnByName(std::string(name));
  if (!column) return core::Err(StorageError::invariant("missing " + std::string(name) + " column"));
  if (column->type_id() != type) {
    return core::Err(StorageError::invariant(std::string(name) + " column has wrong array type"));
  }
  return static_cast<const ArrayT*>(column.get());
}

void fold_min(uint64_t& lo, uint64_t& hi, uint64_t v) {
  lo = std::min(lo, v);
  hi = std::max(hi, v);
}

StorageResult<void> scan_rows(const arrow::RecordBatch& batch, EncodedNodeSst& out,
                              BloomFilter& bloom, std::optional<IdBytes>& previous, uint64_t first_row) {
  using FSB = arrow::FixedSizeBinaryArray;
  VELKOR_ASSIGN_OR_RETURN(const FSB* ids, engine_column<FSB>(batch, kNodeIdColumn,
                                                             arrow::Type::FIXED_SIZE_BINARY));
  VELKOR_ASSIGN_OR_RETURN(const arrow::BooleanArray* tombstones,
                          engine_column<arrow::BooleanArray>(batch, kTombstoneColumn, arrow::Type::BOOL));
  VELKOR_ASSIGN_OR_RETURN(const arrow::UInt64Array* lsns,
                          engine_column<arrow::UInt64Array>(batch, kLsnColumn, arrow::Type::UINT64));
  VELKOR_ASSIGN_OR_RETURN(const arrow::UInt64Array* versions,
                          engine_column<arrow::UInt64Array>(batch, kSchemaVersionColumn,
                                                            arrow::Type::UINT64));
  for (int64_t i = 0; i < batch.num_rows(); ++i) {
    if (ids->IsNull(i)) return core::Err(StorageError::invariant("node_id may not be null"));
    if (ids->byte_width() != 16) return core::Err(StorageError::invariant("node_id row length != 16"));
    IdBytes id;
    std::memcpy(id.data(), ids->GetValue(i), 16);
    if (previous && id <= *previous) {
      return core::Err(StorageError::invariant(
          "node SST rows must be sorted by node_id ascending; observed " + short_id_text(id) +
          " after " + short_id_text(*previous) + " at row " + std::to_string(first_row + static_cast<uint64_t>(i))));
    }
    if (!previous) out.min_key = id;
    out.max_key = id;
    previous = id;
    bloom_insert(bloom, id.data());
    if (tombstones->Value(i)) ++out.tombstone_count;
    fold_min(out.min_lsn, out.max_lsn, lsns->Value(i));
    fold_min(out.schema_version_min, out.schema_version_max, versions->Value(i));
    ++out.row_count;
  }
  return {};
}

PropertyColumnStats column_stats(const parquet::FileMetaData& metadata,
                                 const core::PropertyDefRepr& property, const HllSketchMap& sketches) {
  PropertyColumnStats stats;
  stats.name = property_column_name(property.name);
  int column = find_leaf_column(metadata, stats.name);
  if (column < 0) return stats;
  std::optional<PredicateScalar> min, max;
  for (int g = 0; g < metadata.num_row_groups(); ++g) {
    auto s = metadata.RowGroup(g)->ColumnChunk(column)->statistics();
    if (!s) continue;
    if (s->HasNullCount()) {
      auto n = static_cast<uint64_t>(s->null_count());
      stats.null_count = n > UINT64_MAX - stats.null_count ? UINT64_MAX : stats.null_count + n;
    }
    // A pair of different kinds is not Less, so the newer bound replaces the older.
    if (auto b = statistic_to_scalar(*s, property.data_type, StatBound::kMin)) {
      auto c = min ? compare_scalars(*min, *b) : std::nullopt;
      if (!min || !(c && *c < 0)) min = b;
    }
    if (auto b = statistic_to_scalar(*s, property.data_type, StatBound::kMax)) {
      auto c = max ? compare_scalars(*max, *b) : std::nullopt;
      if (!max || (c && *c < 0)) max = b;
    }
  }
  if (min) stats.min = to_stat_scalar(*min);
  if (max) stats.max = to_stat_scalar(*max);
  auto sketch = sketches.find(stats.name);
  if (sketch != sketches.end() && sketch->second.has_nonzero_register()) {
    std::string encoded = hll_encode(sketch->second);
    stats.ndv_estimate = std::vector<uint8_t>(encoded.begin(), encoded.end());
  }
  return stats;
}

StorageResult<void> check_properties(const core::LabelDef& label) {
  for (const auto& p : label.properties) {
    auto valid = core::validate_property_name(p.name);
    if (!valid.ok()) {
      return core::Err(StorageError::invariant("label '" + label.name + "' contains invalid property '" +
                                               p.name + "': " + core::core_error_message(valid.error())));
    }
  }
  for (const auto& p : label.properties) {
    // Arrow sizes fixed-width types with a signed 32-bit width.
    if (p.data_type.has_dim() && p.data_type.dim > static_cast<uint32_t>(INT32_MAX - 4)) {
      return core::Err(StorageError::invariant("property '" + p.name + "' vector dim " +
                                               std::to_string(p.data_type.dim) +
                                               " exceeds the column type's range"));
    }
  }
  return {};
}

}  // namespace

std::string short_id_text(const IdBytes& id) {
  char hex[9];
  std::snprintf(hex, sizeof hex, "%02x%02x%02x%02x", id[0], id[1], id[2], id[3]);
  return std::string(hex) + "\u2026";
}

StorageResult<std::shared_ptr<parquet::SchemaDescriptor>> node_table_parquet_schema(const arrow::Schema& file_schema) {
  try {
    auto root = parquet_root(file_schema);
    if (!root.ok()) return core::Err(failure("parquet schema", root.status()));
    auto descriptor = std::make_shared<parquet::SchemaDescriptor>();
    descriptor->Init(*root);
    return descriptor;
  } catch (const std::exception& e) {
    return core::Err(StorageError::invariant(std::string("parquet schema: ") + e.what()));
  }
}

StorageResult<std::vector<std::shared_ptr<parquet::schema::Node>>> node_table_parquet_fields(
    const arrow::Schema& file_schema) {
  try {
    auto props = writer_properties();
    auto arrow_props = arrow_writer_properties();
    std::vector<std::shared_ptr<parquet::schema::Node>> fields(static_cast<size_t>(file_schema.num_fields()));
    for (int i = 0; i < file_schema.num_fields(); ++i) {
      arrow::Status st = parquet::arrow::FieldToNode(file_schema.field(i), *props, *arrow_props, &fields[i]);
      if (!st.ok()) return core::Err(failure("parquet schema", st));
    }
    return fields;
  } catch (const std::exception& e) {
    return core::Err(StorageError::invariant(std::string("parquet schema: ") + e.what()));
  }
}

struct NodeSstStreamWriter::State {
  core::LabelDef label;
  std::shared_ptr<arrow::Schema> schema;
  std::shared_ptr<arrow::Schema> file_schema;
  std::shared_ptr<arrow::io::BufferOutputStream> sink;
  std::unique_ptr<parquet::arrow::FileWriter> writer;
  BloomFilter bloom;
  HllSketchMap sketches;
  EncodedNodeSst out;
  std::optional<IdBytes> previous;
};

NodeSstStreamWriter::NodeSstStreamWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
NodeSstStreamWriter::NodeSstStreamWriter(NodeSstStreamWriter&&) noexcept = default;
NodeSstStreamWriter& NodeSstStreamWriter::operator=(NodeSstStreamWriter&&) noexcept = default;
NodeSstStreamWriter::~NodeSstStreamWriter() = default;

StorageResult<NodeSstStreamWriter> NodeSstStreamWriter::open(const core::LabelDef& label, uint64_t total_rows) {
  VELKOR_TRY(check_properties(label));
  auto state = std::make_unique<State>();
  state->label = label;
  state->schema = node_sst_schema(label.properties);
  state->file_schema = node_sst_file_schema(label.properties);
  auto sink = arrow::io::BufferOutputStream::Create(4096, write_pool());
  if (!sink.ok()) return core::Err(failure("parquet writer init", sink.status()));
  state->sink = *sink;
  auto writer = open_writer(state->file_schema, state->sink);
  if (!writer.ok()) return core::Err(failure("parquet writer init", writer.status()));
  state->writer = std::move(writer).ValueOrDie();
  state->bloom = make_bloom_filter(std::max<uint64_t>(total_rows, 1));
  for (const auto& p : label.properties) {
    if (hll_sketches_type(p.data_type)) {
      state->sketches.emplace(property_column_name(p.name), HllSketch::with_precision(kNodeTableHllPrecision));
    }
  }
  return NodeSstStreamWriter(std::move(state));
}

NodeSstStreamWriter::Run::Run() = default;
NodeSstStreamWriter::Run::Run(Run&&) noexcept = default;
NodeSstStreamWriter::Run& NodeSstStreamWriter::Run::operator=(Run&&) noexcept = default;
NodeSstStreamWriter::Run::~Run() = default;

StorageResult<NodeSstStreamWriter::Run> NodeSstStreamWriter::prepare(
    std::span<const NodeSstRecord> rows, std::span<const core::NodeWriteRecord* const> decoded) const {
  const State& s = *state_;
  VELKOR_ASSIGN_OR_RETURN(auto batch, build_node_batch(s.schema, s.label.properties, rows, decoded));
  if (!same_schema(*batch->schema(), *s.schema)) {
    return core::Err(StorageError::invariant("node SST batch schema mismatch: expected " +
                                             s.schema->ToString() + ", got " +
                                             batch->schema()->ToString()));
  }
  auto file_batch = to_file_batch(batch, s.file_schema);
  if (!file_batch.ok()) return core::Err(failure("parquet write", file_batch.status()));
  Run run;
  run.batch_ = std::move(batch);
  run.file_batch_ = std::move(file_batch).ValueOrDie();
  return run;
}

StorageResult<void> NodeSstStreamWriter::write(std::span<const NodeSstRecord> rows,
                                               std::span<const core::NodeWriteRecord* const> decoded) {
  VELKOR_ASSIGN_OR_RETURN(Run run, prepare(rows, decoded));
  return write(std::move(run));
}

StorageResult<void> NodeSstStreamWriter::write(Run run) {
  std::vector<Run> runs;
  runs.push_back(std::move(run));
  return write(std::move(runs));
}

StorageResult<void> NodeSstStreamWriter::write(std::vector<Run> runs) {
  State& s = *state_;
  arrow::RecordBatchVector file_batches;
  int64_t rows = 0;
  for (Run& run : runs) {
    const arrow::RecordBatch& batch = *run.batch_;
    VELKOR_TRY(scan_rows(batch, s.out, s.bloom, s.previous, s.out.row_count));
    hll_update_columns(s.label.properties, s.sketches, batch);
    rows += batch.num_rows();
    file_batches.push_back(std::move(run.file_batch_));
    run.batch_.reset();
  }
  if (rows == 0) return {};  // an empty write gets no row group at all
  // Pages are cut by the column writer's batches, which run across the
  // arrays it is given: the runs' columns are joined first, so that the
  // pages are those of one run of all their rows.
  arrow::Result<std::shared_ptr<arrow::RecordBatch>> joined = file_batches.front();
  if (file_batches.size() > 1) {
    auto table = arrow::Table::FromRecordBatches(s.file_schema, file_batches);
    joined = table.ok() ? (*table)->CombineChunksToBatch(write_pool()) : table.status();
  }
  file_batches.clear();
  // Each call starts row groups of its own (the writer cuts one at every
  // kNodeRowGroupRows rows), so callers hand over whole row groups.
  arrow::Status st = !joined.ok() ? joined.status() : s.writer->NewBufferedRowGroup();
  if (st.ok()) st = s.writer->WriteRecordBatch(**joined);
  if (!st.ok()) return core::Err(failure("parquet write", st));
  return {};
}

StorageResult<EncodedNodeSst> NodeSstStreamWriter::finish() {
  State& s = *state_;
  arrow::Status st = s.writer->Close();
  if (!st.ok()) return core::Err(failure("parquet close", st));
  auto buffer = s.sink->Finish();
  if (!buffer.ok()) return core::Err(failure("parquet close", buffer.status()));
  EncodedNodeSst out = std::move(s.out);
  out.bytes = make_shared_bytes((*buffer)->ToString());

  std::shared_ptr<parquet::FileMetaData> metadata;
  try {
    auto reader = parquet::ParquetFileReader::Open(std::make_shared<arrow::io::BufferReader>(*buffer));
    metadata = reader->metadata();
  } catch (const std::exception& e) {
    return core::Err(StorageError::invariant(std::string("parquet open for stats: ") + e.what()));
  }
  for (const auto& p : s.label.properties) out.property_stats.push_back(column_stats(*metadata, p, s.sketches));
  if (out.bytes->size() >= kNodeBloomMinTableBytes) out.bloom = std::move(s.bloom);
  return out;
}

StorageResult<EncodedNodeSst> write_node_sst(const core::LabelDef& label,
                                             std::span<const NodeSstRecord> rows) {
  VELKOR_ASSIGN_OR_RETURN(NodeSstStreamWriter writer, NodeSstStreamWriter::open(label, rows.size()));
  VELKOR_TRY(writer.write(rows));
  return writer.finish();
}

}  // namespace velkor::storage
