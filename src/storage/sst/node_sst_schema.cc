/*
 * Turns property definitions into the Arrow schemas of a node table, one for batches in memory and
 * one for the Parquet file. The file schema starts as a copy of the in-memory one and only has
 * types replaced, so names and order stay equal. Each call builds a new schema; no state is kept.
 */
#include "storage/sst/node_sst_schema.h"

#include <arrow/api.h>

namespace velkor::storage {

std::shared_ptr<arrow::DataType> node_property_arrow_type(const core::DataType& type) {
  using K = core::DataType::Kind;
  switch (type.kind) {
    case K::kBool: return arrow::boolean();
    case K::kInt32: return arrow::int32();
    case K::kInt64: return arrow::int64();
    case K::kFloat32: return arrow::float32();
    case K::kFloat64: return arrow::float64();
    case K::kUtf8: return arrow::utf8();
    case K::kLargeUtf8: return arrow::large_utf8();
    case K::kBinary: return arrow::binary();
    case K::kDate32: return arrow::date32();
    case K::kTimestampMicrosUtc: return arrow::timestamp(arrow::TimeUnit::MICRO, "UTC");
    case K::kFloatVector:
      return arrow::fixed_size_list(arrow::field("item", arrow::float32(), /*nullable=*/false),
                                    static_cast<int32_t>(type.dim));
    // Four bytes more than the vector's elements: dim 4 gives a width of 8.
    case K::kInt8Vector: return arrow::fixed_size_binary(static_cast<int32_t>(type.dim) + 4);
    case K::kJson: return arrow::utf8();
  }
  // Reached when the kind matches no case above; the column is then typed as text.
  return arrow::utf8();
}

std::shared_ptr<arrow::Schema> node_sst_schema(std::span<const core::PropertyDefRepr> properties) {
  arrow::FieldVector fields;
  fields.reserve(properties.size() + 6);
  fields.push_back(arrow::field(std::string(kNodeIdColumn), arrow::fixed_size_binary(16), false));
  fields.push_back(arrow::field(std::string(kTombstoneColumn), arrow::boolean(), false));
  fields.push_back(arrow::field(std::string(kLsnColumn), arrow::uint64(), false));
  fields.push_back(arrow::field(std::string(kLabelsColumn),
                                arrow::list(arrow::field("item", arrow::uint32(), true)), false));
  for (const auto& p : properties) {
    // Always nullable: the definition's own nullable flag is ignored, so changing it does not
    // alter the schema.
    fields.push_back(
        arrow::field(property_column_name(p.name), node_property_arrow_type(p.data_type), true));
  }
  fields.push_back(arrow::field(std::string(kOverflowColumn), arrow::utf8(), true));
  fields.push_back(arrow::field(std::string(kSchemaVersionColumn), arrow::uint64(), false));
  return arrow::schema(std::move(fields));
}

}  // namespace velkor::storage

namespace velkor::storage {

std::shared_ptr<arrow::DataType> float_vector_file_type() {
  return arrow::list(arrow::field("item", arrow::float32(), /*nullable=*/false));
}

std::shared_ptr<arrow::Schema> node_sst_file_schema(std::span<const core::PropertyDefRepr> properties) {
  auto schema = node_sst_schema(properties);
  arrow::FieldVector fields = schema->fields();
  for (size_t i = 0; i < properties.size(); ++i) {
    if (properties[i].data_type.kind == core::DataType::Kind::kFloatVector) {
      // Property i is field 4 + i, behind node_id, tombstone, lsn and __labels. Adding a leading
      // column means changing this offset too. WithType keeps the field's name and nullability.
      fields[4 + i] = fields[4 + i]->WithType(float_vector_file_type());
    }
  }
  return arrow::schema(std::move(fields));
}

}  // namespace velkor::storage
