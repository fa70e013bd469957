// File: storage/sst/node_sst_schema.h
//
// The fixed column layout of a node table, as an Arrow schema:
//   node_id FixedSizeBinary(16) | tombstone Boolean | lsn UInt64 |
//   __labels List<UInt32 "item"> | prop_<name>... (one per declared
//   property, nullable, typed by its DataType) | __overflow_json Utf8 |
//   __schema_version UInt64
// Engine columns are non-nullable except __overflow_json. No field or schema
// metadata. Writers and readers call it with the same definition list.
//
// Pure functions; the returned schema is immutable and shareable.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <arrow/type_fwd.h>

#include "core/schema.h"

namespace velkor::storage {

inline constexpr std::string_view kNodeIdColumn = "node_id";
inline constexpr std::string_view kTombstoneColumn = "tombstone";
inline constexpr std::string_view kLsnColumn = "lsn";
inline constexpr std::string_view kLabelsColumn = "__labels";
inline constexpr std::string_view kOverflowColumn = "__overflow_json";
inline constexpr std::string_view kSchemaVersionColumn = "__schema_version";
inline constexpr std::string_view kPropertyColumnPrefix = "prop_";

// "prop_" followed by the property name, nothing escaped.
inline std::string property_column_name(std::string_view property) {
  return std::string(kPropertyColumnPrefix) + std::string(property);
}

// The Arrow type of a property column of `type`.
std::shared_ptr<arrow::DataType> node_property_arrow_type(const core::DataType& type);

std::shared_ptr<arrow::Schema> node_sst_schema(std::span<const core::PropertyDefRepr> properties);

// How many fields node_sst_schema gives, without building it: the six
// engine columns and one per property.
inline int node_sst_field_count(std::span<const core::PropertyDefRepr> properties) {
  return 6 + static_cast<int>(properties.size());
}

// The schema the Parquet file is written with: node_sst_schema, except that
// a FloatVector column is a List<Float32 "item" not null> instead of a
// FixedSizeList. Both give the same Parquet columns (a three-level LIST of a
// required FLOAT "item"), but Arrow C++ can neither write a fixed-size list
// with a null entry between values nor read one back; a variable list with
// empty null entries round-trips, and readers check each row's length.
std::shared_ptr<arrow::Schema> node_sst_file_schema(std::span<const core::PropertyDefRepr> properties);

// The file type of a FloatVector column.
std::shared_ptr<arrow::DataType> float_vector_file_type();

}  // namespace velkor::storage
