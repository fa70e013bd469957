// The one file of the bulk loaders that calls Arrow and Parquet: their
// statuses become StorageError here.
#include "storage/bulk/parquet_loader.h"

#include <arrow/api.h>
#include <arrow/io/file.h>
#include <parquet/arrow/reader.h>
#include <parquet/properties.h>

#include <functional>

#include "core/object_name_rule.h"
#include "storage/store/regular_file.h"

namespace velkor::storage::parquet_loader {
namespace {

constexpr int64_t kMaxBatchRows = 8192;

core::Err<StorageError> refuse(std::string text) { return core::Err(StorageError::invariant(std::move(text))); }

// Builds the record of one row and stages it.
// `ids` are the positions of the id columns, checked once per batch.
using StageRow = std::function<StorageResult<void>(const arrow::RecordBatch&, const std::vector<int>& ids,
                                                   int64_t row, core::PropertyMap)>;

template <class ArrayT>
const ArrayT& as(const arrow::Array& array) {
  return static_cast<const ArrayT&>(array);
}

StorageResult<core::PropertyValue> cell_value(const arrow::Array& array, const std::string& name, int64_t row) {
  using arrow::Type;
  switch (array.type_id()) {
    case Type::BOOL:
      return core::PropertyValue(as<arrow::BooleanArray>(array).Value(row));
    case Type::INT8:
      return core::PropertyValue(int64_t{as<arrow::Int8Array>(array).Value(row)});
    case Type::INT16:
      return core::PropertyValue(int64_t{as<arrow::Int16Array>(array).Value(row)});
    case Type::INT32:
      return core::PropertyValue(int64_t{as<arrow::Int32Array>(array).Value(row)});
    case Type::INT64:
      return core::PropertyValue(int64_t{as<arrow::Int64Array>(array).Value(row)});
    case Type::UINT8:
      return core::PropertyValue(int64_t{as<arrow::UInt8Array>(array).Value(row)});
    case Type::UINT16:
      return core::PropertyValue(int64_t{as<arrow::UInt16Array>(array).Value(row)});
    case Type::UINT32:
      return core::PropertyValue(int64_t{as<arrow::UInt32Array>(array).Value(row)});
    case Type::FLOAT:
      return core::PropertyValue(double{as<arrow::FloatArray>(array).Value(row)});
    case Type::DOUBLE:
      return core::PropertyValue(as<arrow::DoubleArray>(array).Value(row));
    case Type::TIMESTAMP:
      if (static_cast<const arrow::TimestampType&>(*array.type()).unit() == arrow::TimeUnit::MICRO) {
        return core::PropertyValue(int64_t{as<arrow::TimestampArray>(array).Value(row)});
      }
      break;
    case Type::DATE32:
      return core::PropertyValue(int64_t{as<arrow::Date32Array>(array).Value(row)});
    case Type::BINARY: {
      std::string_view v = as<arrow::BinaryArray>(array).GetView(row);
      return core::PropertyValue(core::Bytes{std::vector<uint8_t>(v.begin(), v.end())});
    }
    case Type::LARGE_BINARY: {
      std::string_view v = as<arrow::LargeBinaryArray>(array).GetView(row);
      return core::PropertyValue(core::Bytes{std::vector<uint8_t>(v.begin(), v.end())});
    }
    case Type::STRING:
      return core::PropertyValue(std::string(as<arrow::StringArray>(array).GetView(row)));
    case Type::LARGE_STRING:
      return core::PropertyValue(std::string(as<arrow::LargeStringArray>(array).GetView(row)));
    case Type::FIXED_SIZE_LIST: {
      const auto& list = as<arrow::FixedSizeListArray>(array);
      const auto& element = *list.value_type();
      if (element.id() != Type::FLOAT) {
        return refuse("column '" + name + "' FixedSizeList element must be Float32, got " + element.ToString());
      }
      auto floats = std::dynamic_pointer_cast<arrow::FloatArray>(list.values());
      if (!floats) return refuse("column '" + name + "' FixedSizeList values must be Float32");
      // Nulls inside the list are not examined: the stored values are taken.
      const int64_t start = list.value_offset(row);
      const int32_t length = list.value_length(row);
      const float* raw = floats->raw_values() + start;
      return core::PropertyValue(std::vector<float>(raw, raw + length));
    }
    default:
      break;
  }
  return refuse("column '" + name + "': unsupported Arrow type " + array.type()->ToString());
}

core::NodeId id_at(const arrow::RecordBatch& batch, int position, int64_t row) {
  return core::NodeId::from_bytes(as<arrow::FixedSizeBinaryArray>(*batch.column(position)).GetValue(row));
}

// Stages the file's rows; `mark` follows the pending length the load
// started from, 0 after each of its commits.
StorageResult<uint64_t> load_rows(WriterSession& session, const std::string& path, uint64_t commit_every,
                                  const std::vector<std::string_view>& id_names, const StageRow& stage_row,
                                  size_t& mark) {
  auto fd = open_regular_file(path);
  if (!fd.ok()) return refuse("open parquet file " + path + ": " + fd.error());
  auto file = arrow::io::ReadableFile::Open(*fd);  // owns the descriptor from here
  if (!file.ok()) return refuse("open parquet file " + path + ": " + file.status().message());
  parquet::arrow::FileReaderBuilder builder;
  if (auto st = builder.Open(*file); !st.ok()) return refuse("open parquet reader: " + st.message());
  parquet::ArrowReaderProperties properties;
  properties.set_batch_size(commit_every >= 1 && commit_every <= static_cast<uint64_t>(kMaxBatchRows)
                                ? static_cast<int64_t>(commit_every)
                                : kMaxBatchRows);
  builder.properties(properties);
  auto reader = builder.Build();
  if (!reader.ok()) return refuse("build parquet reader: " + reader.status().message());
  auto batches = (*reader)->GetRecordBatchReader();
  if (!batches.ok()) return refuse("read parquet batch: " + batches.status().message());

  uint64_t loaded = 0;
  uint64_t since_commit = 0;
  for (;;) {
    std::shared_ptr<arrow::RecordBatch> batch;
    if (auto st = (*batches)->ReadNext(&batch); !st.ok()) return refuse("read parquet batch: " + st.message());
    if (!batch) break;
    std::vector<int> required;
    for (std::string_view name : id_names) {
      VELKOR_ASSIGN_OR_RETURN(IdColumn id, required_id_column(*batch, name));
      required.push_back(id.position);
    }
    VELKOR_ASSIGN_OR_RETURN(std::vector<PropertyColumn> columns, property_columns(*batch, required));
    for (int64_t row = 0; row < batch->num_rows(); ++row) {
      for (int position : required) {
        if (batch->column(position)->IsNull(row)) {
          return refuse(id_names.size() == 1
                            ? "row " + std::to_string(row) + ": 'node_id' is null; null ids are not allowed"
                            : "row " + std::to_string(row) + ": edge 'src'/'dst' endpoints must be non-null");
        }
      }
      VELKOR_ASSIGN_OR_RETURN(core::PropertyMap props, row_properties(*batch, columns, row));
      VELKOR_TRY(stage_row(*batch, required, row, std::move(props)));
      ++loaded;
    }
    since_commit += static_cast<uint64_t>(batch->num_rows());
    if (commit_every != 0 && since_commit >= commit_every) {
      VELKOR_TRY(session.commit_batch());
      since_commit = 0;
      mark = 0;
    }
  }
  return loaded;
}

// A failed load takes back every entry it staged since its last commit;
// entries staged before the load stay pending, its commits stay committed.
StorageResult<uint64_t> load(WriterSession& session, const std::string& path, uint64_t commit_every,
                             const std::vector<std::string_view>& id_names, const StageRow& stage_row) {
  size_t mark = session.pending_length();
  auto loaded = load_rows(session, path, commit_every, id_names, stage_row, mark);
  if (!loaded.ok()) session.rollback_to(mark);
  return loaded;
}

}  // namespace

StorageResult<IdColumn> required_id_column(const arrow::RecordBatch& batch, std::string_view name) {
  const arrow::Schema& schema = *batch.schema();
  int position = -1;
  for (int i = 0; i < schema.num_fields(); ++i) {
    if (schema.field(i)->name() == name) {
      position = i;
      break;
    }
  }
  if (position < 0) return refuse("parquet schema is missing required '" + std::string(name) + "' column");
  auto array = std::dynamic_pointer_cast<arrow::FixedSizeBinaryArray>(batch.column(position));
  if (!array || batch.column(position)->type_id() != arrow::Type::FIXED_SIZE_BINARY) {
    return refuse("'" + std::string(name) + "' column must be FixedSizeBinary(16), got " +
                  batch.column(position)->type()->ToString());
  }
  if (array->byte_width() != 16) {
    return refuse("'" + std::string(name) + "' FixedSizeBinary width must be 16, got " +
                  std::to_string(array->byte_width()));
  }
  return IdColumn{position, std::move(array)};
}

StorageResult<std::vector<PropertyColumn>> property_columns(const arrow::RecordBatch& batch,
                                                            const std::vector<int>& required) {
  std::vector<PropertyColumn> columns;
  const arrow::Schema& schema = *batch.schema();
  for (int i = 0; i < schema.num_fields(); ++i) {
    if (std::find(required.begin(), required.end(), i) != required.end()) continue;
    const std::string& name = schema.field(i)->name();
    if (name == "lsn" || name == "tombstone") {
      return refuse("parquet column '" + name + "' collides with engine-managed column");
    }
    columns.push_back(PropertyColumn{i, name});
  }
  return columns;
}

StorageResult<core::PropertyMap> row_properties(const arrow::RecordBatch& batch,
                                                const std::vector<PropertyColumn>& columns, int64_t row) {
  core::PropertyMap properties;
  for (const PropertyColumn& column : columns) {
    const arrow::Array& array = *batch.column(column.position);
    if (array.IsNull(row)) continue;
    VELKOR_ASSIGN_OR_RETURN(core::PropertyValue value, cell_value(array, column.name, row));
    properties.insert_or_assign(column.name, std::move(value));
  }
  return properties;
}

StorageResult<uint64_t> load_nodes(WriterSession& session, std::string_view label, const std::string& path,
                                   uint64_t commit_every) {
  return load(session, path, commit_every, {"node_id"},
              [&](const arrow::RecordBatch& batch, const std::vector<int>& ids, int64_t row,
                  core::PropertyMap props) -> StorageResult<void> {
                core::NodeId id = id_at(batch, ids[0], row);
                VELKOR_TRY(session.stage_node_upsert(label, id, WriteInput{std::move(props), 1}));
                return {};
              });
}

StorageResult<uint64_t> load_edges(WriterSession& session, std::string_view edge_type, const std::string& path,
                                   uint64_t commit_every) {
  VELKOR_TRY(core::check_edge_type_name(edge_type));  // refused before the file is read
  return load(session, path, commit_every, {"src", "dst"},
              [&](const arrow::RecordBatch& batch, const std::vector<int>& ids, int64_t row,
                  core::PropertyMap props) -> StorageResult<void> {
                core::NodeId s = id_at(batch, ids[0], row);
                core::NodeId d = id_at(batch, ids[1], row);
                VELKOR_TRY(session.stage_edge_upsert(edge_type, s, d, WriteInput{std::move(props), 1}));
                return {};
              });
}

}  // namespace velkor::storage::parquet_loader
