/*
 * Recovers the property definitions that a node table was written with from the table's own
 * schema, which may differ from the label's current definition. The node_table_arrow_schema
 * overloads turn Parquet bytes or an already read footer into an Arrow schema, and
 * written_label_def walks such a schema column by column. A column whose type still fits the
 * current declaration takes that declaration; another property column gets a type worked out from
 * its Arrow type alone.
 */
#include "storage/read/written_label_def.h"

#include <arrow/api.h>
#include <parquet/arrow/reader.h>
#include <parquet/arrow/schema.h>
#include <parquet/file_reader.h>
#include <parquet/metadata.h>

#include "storage/sst/arrow_bytes.h"
#include "storage/sst/node_sst_schema.h"
#include "storage/sst/table_validation.h"

namespace velkor::storage {
namespace {

using K = core::DataType::Kind;

bool agrees(const arrow::DataType& file_type, const core::DataType& declared) {
  // A LIST type carries no length, so the declared dimension can't be checked here: a float LIST
  // agrees with a float vector of whatever dimension.
  if (declared.kind == K::kFloatVector && file_type.id() == arrow::Type::LIST) {
    return file_type.field(0)->type()->id() == arrow::Type::FLOAT;
  }
  auto want = node_property_arrow_type(declared);
  // Only the length and the item type count, so a difference in the item field's name or
  // nullability does not make the types disagree.
  if (file_type.id() == arrow::Type::FIXED_SIZE_LIST && want->id() == arrow::Type::FIXED_SIZE_LIST) {
    return static_cast<const arrow::FixedSizeListType&>(file_type).list_size() ==
               static_cast<const arrow::FixedSizeListType&>(*want).list_size() &&
           file_type.field(0)->type()->id() == arrow::Type::FLOAT;
  }
  return file_type.Equals(*want);
}

// Gives nullopt for a type with no mapping. LIST is among these, since it has no length to fill
// `dim` from; such a column passes only through agrees().
std::optional<core::DataType> type_of_column(const arrow::DataType& t) {
  core::DataType out;
  switch (t.id()) {
    case arrow::Type::BOOL: out.kind = K::kBool; return out;
    case arrow::Type::INT32: out.kind = K::kInt32; return out;
    case arrow::Type::INT64: out.kind = K::kInt64; return out;
    case arrow::Type::FLOAT: out.kind = K::kFloat32; return out;
    case arrow::Type::DOUBLE: out.kind = K::kFloat64; return out;
    case arrow::Type::STRING: out.kind = K::kUtf8; return out;
    case arrow::Type::LARGE_STRING: out.kind = K::kLargeUtf8; return out;
    case arrow::Type::BINARY: out.kind = K::kBinary; return out;
    case arrow::Type::DATE32: out.kind = K::kDate32; return out;
    case arrow::Type::TIMESTAMP: {
      const auto& ts = static_cast<const arrow::TimestampType&>(t);
      // The zone must be spelled exactly "UTC": an equivalent such as "+00:00", or an empty zone,
      // gets no type.
      if (ts.unit() != arrow::TimeUnit::MICRO || ts.timezone() != "UTC") return std::nullopt;
      out.kind = K::kTimestampMicrosUtc;
      return out;
    }
    case arrow::Type::FIXED_SIZE_LIST:
      if (t.field(0)->type()->id() != arrow::Type::FLOAT) return std::nullopt;
      out.kind = K::kFloatVector;
      out.dim = static_cast<uint32_t>(static_cast<const arrow::FixedSizeListType&>(t).list_size());
      return out;
    case arrow::Type::FIXED_SIZE_BINARY: {
      int width = static_cast<const arrow::FixedSizeBinaryType&>(t).byte_width();
      // Keeps the subtraction below from going negative and wrapping to a huge dimension. A width
      // of 132 gives dim 128, and a width of 4 gives dim 0.
      if (width < 4) return std::nullopt;
      out.kind = K::kInt8Vector;
      out.dim = static_cast<uint32_t>(width - 4);
      return out;
    }
    default: return std::nullopt;
  }
}

}  // namespace

// The result follows the file's column order and leaves out current properties the file has no
// column for. If `age` is now declared int64 but the file holds INT32, the result says int32.
StorageResult<core::LabelDef> written_label_def(const arrow::Schema& file_schema, const core::LabelDef& current) {
  core::LabelDef written{current.name, {}};
  for (const auto& field : file_schema.fields()) {
    const std::string& column = field->name();
    if (column.rfind(kPropertyColumnPrefix, 0) != 0) continue;
    std::string name = column.substr(kPropertyColumnPrefix.size());
    const core::PropertyDefRepr* declared = nullptr;
    for (const auto& p : current.properties) {
      if (p.name == name) declared = &p;
    }
    if (declared != nullptr && agrees(*field->type(), declared->data_type)) {
      // Copies the whole declaration, so its flags survive, and so does the dimension a LIST
      // column can't supply.
      written.properties.push_back(*declared);
      continue;
    }
    std::optional<core::DataType> type = type_of_column(*field->type());
    if (!type) {
      // One property column without a mapping fails the whole call, so no partial definition is
      // returned.
      return core::Err(StorageError::corrupted(
          "<in-memory>", "node SST column " + column + " has no property type: " + field->type()->ToString()));
    }
    written.properties.push_back(core::PropertyDefRepr{std::move(name), *type, true, false, false});
  }
  return written;
}

StorageResult<std::shared_ptr<arrow::Schema>> node_table_arrow_schema(const SharedBytes& bytes) {
  try {
    auto file = parquet::ParquetFileReader::Open(bytes_reader(bytes), node_table_reader_properties());
    // The returned schema is held by its own shared pointer, so it outlives `file`, which is
    // closed on return.
    return node_table_arrow_schema(*file->metadata());
  } catch (const std::exception& e) {
    return core::Err(StorageError::invariant(std::string("parquet open: ") + library_text(e.what())));
  }
}

StorageResult<std::shared_ptr<arrow::Schema>> node_table_arrow_schema(const parquet::FileMetaData& metadata) {
  std::shared_ptr<arrow::Schema> schema;
  arrow::Status st;
  // Failure can arrive as an exception or as a returned Status; both become the same kind of
  // error.
  try {
    st = parquet::arrow::FromParquetSchema(metadata.schema(), parquet::ArrowReaderProperties(),
                                           node_table_schema_metadata(metadata), &schema);
  } catch (const std::exception& e) {
    return core::Err(StorageError::invariant(std::string("parquet open: ") + library_text(e.what())));
  }
  if (!st.ok()) return core::Err(StorageError::invariant("parquet open: " + library_text(st.message())));
  return schema;
}

}  // namespace velkor::storage
