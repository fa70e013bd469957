/*
 * Adds the non-null values of a record batch to per-column distinct-count sketches. For each
 * property the sketch is looked up by column name, then the column by the same name, and the pair
 * goes to a switch on the declared type that picks the Arrow array class and the bytes to hash.
 * Whatever does not match is skipped without a report, so an untouched sketch may mean no values
 * or no matching column.
 */
#include "storage/sst/hll_columns.h"

#include <bit>
#include <cmath>

#include <arrow/api.h>

#include "storage/sst/node_sst_schema.h"

namespace velkor::storage {
namespace {

// The cast to ArrayT is unchecked, so the caller must have compared the column's type id first.
// Null slots are skipped because their stored value has no meaning.
template <class ArrayT, class Fn>
void for_each_valid(const arrow::Array& column, Fn&& fn) {
  const auto& a = static_cast<const ArrayT&>(column);
  for (int64_t i = 0; i < a.length(); ++i) {
    if (a.IsValid(i)) fn(a, i);
  }
}

// The width of T decides how many bytes are hashed, so the same number as int32 and as int64 gives
// different hashes; the type passed here is part of the sketch's meaning.
template <class T>
void hash_le(HllSketch& s, T v) {
  static_assert(std::endian::native == std::endian::little);
  s.update_bytes(&v, sizeof v);
}

// The declared type and the column's type must agree exactly: a LARGE_STRING column under kUtf8
// adds nothing, though its texts would hash to the same bytes.
void feed(const core::DataType& type, const arrow::Array& column, HllSketch& s) {
  using K = core::DataType::Kind;
  using T = arrow::Type;
  auto is = [&](T::type id) { return column.type_id() == id; };
  switch (type.kind) {
    case K::kBool:
      if (is(T::BOOL)) {
        for_each_valid<arrow::BooleanArray>(column, [&](const auto& a, int64_t i) {
          uint8_t b = a.Value(i) ? 1 : 0;
          s.update_bytes(&b, 1);
        });
      }
      return;
    case K::kInt32:
      if (is(T::INT32)) {
        for_each_valid<arrow::Int32Array>(column, [&](const auto& a, int64_t i) { hash_le(s, a.Value(i)); });
      }
      return;
    case K::kInt64:
      if (is(T::INT64)) {
        for_each_valid<arrow::Int64Array>(column, [&](const auto& a, int64_t i) { hash_le(s, a.Value(i)); });
      }
      return;
    case K::kFloat32:
      if (is(T::FLOAT)) {
        for_each_valid<arrow::FloatArray>(column, [&](const auto& a, int64_t i) {
          float v = a.Value(i);
          // NaNs can differ in their payload bits, so they are folded to one pattern before
          // hashing. Other values keep their exact bits, which leaves 0.0 and -0.0 as two distinct
          // values.
          hash_le(s, std::isnan(v) ? uint32_t{0x7FC00000} : std::bit_cast<uint32_t>(v));
        });
      }
      return;
    case K::kFloat64:
      if (is(T::DOUBLE)) {
        for_each_valid<arrow::DoubleArray>(column, [&](const auto& a, int64_t i) {
          double v = a.Value(i);
          hash_le(s, std::isnan(v) ? uint64_t{0x7FF8000000000000} : std::bit_cast<uint64_t>(v));
        });
      }
      return;
    case K::kUtf8:
      if (is(T::STRING)) {
        for_each_valid<arrow::StringArray>(column, [&](const auto& a, int64_t i) {
          auto v = a.GetView(i);
          s.update_bytes(v.data(), v.size());
        });
      }
      return;
    case K::kLargeUtf8:
      if (is(T::LARGE_STRING)) {
        for_each_valid<arrow::LargeStringArray>(column, [&](const auto& a, int64_t i) {
          auto v = a.GetView(i);
          s.update_bytes(v.data(), v.size());
        });
      }
      return;
    case K::kBinary:
      if (is(T::BINARY)) {
        for_each_valid<arrow::BinaryArray>(column, [&](const auto& a, int64_t i) {
          auto v = a.GetView(i);
          s.update_bytes(v.data(), v.size());
        });
      }
      return;
    case K::kDate32:
      if (is(T::DATE32)) {
        for_each_valid<arrow::Date32Array>(column, [&](const auto& a, int64_t i) { hash_le(s, a.Value(i)); });
      }
      return;
    case K::kTimestampMicrosUtc:
      // The unit is checked besides the type id because the raw integer is hashed: one second is
      // 1000000 in microseconds but 1000 in milliseconds. The time zone is not compared.
      if (is(T::TIMESTAMP) &&
          static_cast<const arrow::TimestampType&>(*column.type()).unit() == arrow::TimeUnit::MICRO) {
        for_each_valid<arrow::TimestampArray>(column, [&](const auto& a, int64_t i) { hash_le(s, a.Value(i)); });
      }
      return;
    case K::kFloatVector:
    case K::kInt8Vector:
    case K::kJson:
      return;
  }
}

}  // namespace

// Must stay in step with the kinds that feed passes over, or a property would get a sketch that
// nothing fills.
bool hll_sketches_type(const core::DataType& type) {
  using K = core::DataType::Kind;
  return type.kind != K::kFloatVector && type.kind != K::kInt8Vector && type.kind != K::kJson;
}

void hll_update_columns(std::span<const core::PropertyDefRepr> properties, HllSketchMap& sketches,
                        const arrow::RecordBatch& batch) {
  for (const auto& p : properties) {
    std::string column = property_column_name(p.name);
    auto sketch = sketches.find(column);
    if (sketch == sketches.end()) continue;
    int index = batch.schema()->GetFieldIndex(column);
    // A negative index means either no such column or several, so the scan tells them apart: with
    // fields a, prop_x, prop_x it stops at 1, and with no match the property is skipped.
    if (index < 0) {
      // GetFieldIndex refuses duplicate names; the first match is wanted.
      const auto& fields = batch.schema()->fields();
      for (size_t i = 0; i < fields.size() && index < 0; ++i) {
        if (fields[i]->name() == column) index = static_cast<int>(i);
      }
      if (index < 0) continue;
    }
    feed(p.data_type, *batch.column(index), sketch->second);
  }
}

}  // namespace velkor::storage
