// Adapter between node rows and Arrow builders: Arrow statuses are
// converted to storage errors here.
#include "storage/sst/node_batch.h"

#include <cmath>
#include <cstring>
#include <limits>

#include <arrow/api.h>
#include <arrow/buffer_builder.h>

#include "core/tagged_json.h"
#include "core/value_debug.h"
#include "core/write_record.h"
#include "storage/sst/node_sst_schema.h"
#include "storage/sst/record_text.h"
#include "storage/sst/value_text.h"
#include "storage/sst/write_memory_pool.h"

namespace velkor::storage {
namespace {

using core::DataType;
using core::PropertyValue;
using K = DataType::Kind;

StorageError arrow_failure(std::string_view what, const arrow::Status& st) {
  return StorageError::invariant(std::string(what) + ": " + st.ToString());
}

// The declared type's name without its dimension.
std::string type_name(const DataType& t) { return std::string(core::data_type_name(t.kind)); }

StorageError mismatch(const core::PropertyDefRepr& p, const PropertyValue& v) {
  return StorageError::invariant("property '" + p.name + "' value " + core::property_value_debug(v) +
                                 " does not match declared type " + type_name(p.data_type));
}

// Nearest-even rounding of a double sends |v| >= 2^128 - 2^103 to infinity.
bool overflows_float32(double v) {
  return std::isfinite(v) && std::fabs(v) >= 0x1.ffffffp+127;
}

// Quantises a float vector: scale = max |finite x| / 127, codes rounded half
// away from zero and clamped to [-127, 127]; non-finite elements get 0.
void quantize(const std::vector<float>& x, float& scale, std::vector<int8_t>& codes) {
  float m = 0.0f;
  for (float v : x) {
    if (std::isfinite(v)) m = std::max(m, std::fabs(v));
  }
  codes.assign(x.size(), 0);
  scale = 0.0f;
  // An empty vector, or one with only zeros and non-finite elements, ends here with scale 0 and
  // zero codes, so the division below never sees a scale taken from m = 0.
  if (m == 0.0f) return;
  scale = m / 127.0f;
  // For {1.0, -0.25, NaN}, m is 1 and the scale 1/127: 1.0 gives code 127, -0.25 gives -31.75 and
  // so -32, and the NaN keeps the 0 set by assign. Multiplying a code by the scale gives back the
  // approximate element.
  for (size_t j = 0; j < x.size(); ++j) {
    if (!std::isfinite(x[j])) continue;
    float c = std::round(x[j] / scale);
    codes[j] = static_cast<int8_t>(std::clamp(c, -127.0f, 127.0f));
  }
}

// Cell layout: the scale's four IEEE bytes, lowest first, then one byte per code, so a vector of
// dim 3 takes 7 bytes. Shifting the bits out, rather than copying the float, keeps the byte order
// the same on any host. A scale of 1.0 (0x3F800000) is written 00 00 80 3F.
std::string int8_cell(float scale, const std::vector<int8_t>& codes) {
  std::string cell(4 + codes.size(), '\0');
  uint32_t bits;
  std::memcpy(&bits, &scale, 4);
  for (int i = 0; i < 4; ++i) cell[i] = static_cast<char>(bits >> (8 * i));
  std::memcpy(cell.data() + 4, codes.data(), codes.size());
  return cell;
}

// Appends one declared property's cell; `value` is null for a null cell.
StorageResult<void> append_cell(arrow::ArrayBuilder& builder, const core::PropertyDefRepr& p,
                                const PropertyValue* value) {
  if (value == nullptr) {
    // A null vector cell keeps its dim child slots as valid zeros; the
    // validity is applied when the column is finished (Parquet C++ refuses
    // null fixed-size-list entries whose children are null).
    arrow::Status st = p.data_type.kind == K::kFloatVector ? builder.AppendEmptyValue()
                                                           : builder.AppendNull();
    if (!st.ok()) return core::Err(arrow_failure("node batch build", st));
    return {};
  }
  const PropertyValue& v = *value;
  const std::string& name = p.name;
  arrow::Status st;
  // The casts below are unchecked: they rely on build_node_batch having made this builder from the
  // same declared type. The value must hold the kind its case asks for, otherwise it is refused
  // with mismatch(). st starts out OK, so a kind without a case would append nothing and still
  // report success, leaving its column one row short.
  switch (p.data_type.kind) {
    case K::kBool: {
      auto b = v.get_if<bool>();
      if (!b) return core::Err(mismatch(p, v));
      st = static_cast<arrow::BooleanBuilder&>(builder).Append(*b);
      break;
    }
    case K::kInt32: {
      auto i = v.get_if<int64_t>();
      if (!i) return core::Err(mismatch(p, v));
      // Integers arrive as int64, so the range is tested before narrowing: 2147483647 is stored,
      // 2147483648 is refused rather than wrapped to a negative number.
      if (*i < std::numeric_limits<int32_t>::min() || *i > std::numeric_limits<int32_t>::max()) {
        return core::Err(StorageError::invariant("property '" + name + "' i64=" +
                                                 std::to_string(*i) + " does not fit Int32"));
      }
      st = static_cast<arrow::Int32Builder&>(builder).Append(static_cast<int32_t>(*i));
      break;
    }
    case K::kInt64: {
      auto i = v.get_if<int64_t>();
      if (!i) return core::Err(mismatch(p, v));
      st = static_cast<arrow::Int64Builder&>(builder).Append(*i);
      break;
    }
    case K::kFloat32: {
      auto f = v.get_if<double>();
      if (!f) return core::Err(mismatch(p, v));
      if (overflows_float32(*f)) {
        return core::Err(StorageError::invariant("property '" + name + "' f64=" + f64_display(*f) +
                                                 " overflows Float32"));
      }
      st = static_cast<arrow::FloatBuilder&>(builder).Append(static_cast<float>(*f));
      break;
    }
    case K::kFloat64: {
      auto f = v.get_if<double>();
      if (!f) return core::Err(mismatch(p, v));
      st = static_cast<arrow::DoubleBuilder&>(builder).Append(*f);
      break;
    }
    case K::kUtf8:
    case K::kLargeUtf8: {
      auto s = v.get_if<std::string>();
      if (!s) return core::Err(mismatch(p, v));
      st = p.data_type.kind == K::kUtf8
               ? static_cast<arrow::StringBuilder&>(builder).Append(*s)
               : static_cast<arrow::LargeStringBuilder&>(builder).Append(*s);
      break;
    }
    case K::kBinary: {
      auto b = v.get_if<core::Bytes>();
      if (!b) return core::Err(mismatch(p, v));
      // Arrow takes the length as int32, and a larger size would turn negative in the cast below.
      // This tests one value only; the column's total size is left to Arrow's own capacity check,
      // whose failure comes back in st.
      if (b->data.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
        return core::Err(StorageError::invariant("property '" + name + "' value of " +
                                                 std::to_string(b->data.size()) +
                                                 " bytes exceeds the column's 32-bit offsets"));
      }
      st = static_cast<arrow::BinaryBuilder&>(builder).Append(b->data.data(),
                                                              static_cast<int32_t>(b->data.size()));
      break;
    }
    // Accepts a date value or a plain integer, which is taken as the day count itself, with no
    // parsing or conversion. Only the integer form needs the range test, since the column holds
    // 32-bit days.
    case K::kDate32: {
      int32_t days;
      if (auto d = v.get_if<core::Date>()) {
        days = d->days;
      } else if (auto i = v.get_if<int64_t>()) {
        if (*i < std::numeric_limits<int32_t>::min() || *i > std::numeric_limits<int32_t>::max()) {
          return core::Err(StorageError::invariant("property '" + name + "' date i64=" +
                                                   std::to_string(*i) + " does not fit i32"));
        }
        days = static_cast<int32_t>(*i);
      } else {
        return core::Err(mismatch(p, v));
      }
      st = static_cast<arrow::Date32Builder&>(builder).Append(days);
      break;
    }
    // A plain integer is taken as microseconds. Both forms are already 64 bits wide, so there is
    // no range to test, unlike Date32.
    case K::kTimestampMicrosUtc: {
      int64_t micros;
      if (auto t = v.get_if<core::DateTime>()) {
        micros = t->micros;
      } else if (auto i = v.get_if<int64_t>()) {
        micros = *i;
      } else {
        return core::Err(mismatch(p, v));
      }
      st = static_cast<arrow::TimestampBuilder&>(builder).Append(micros);
      break;
    }
    case K::kFloatVector: {
      auto vec = v.get_if<std::vector<float>>();
      if (!vec) return core::Err(mismatch(p, v));
      // A fixed-size list stores no offsets: row r's elements are found at r * dim in the child
      // array, so with dim 3 row 2 owns children 6 to 8. One vector of another length would shift
      // the rows after it, hence the test before anything is appended.
      if (vec->size() != p.data_type.dim) {
        return core::Err(StorageError::invariant(
            "property '" + name + "' float vector dim=" + std::to_string(vec->size()) +
            " != declared " + std::to_string(p.data_type.dim)));
      }
      auto& list = static_cast<arrow::FixedSizeListBuilder&>(builder);
      st = list.Append();
      if (st.ok() && !vec->empty()) {
        st = static_cast<arrow::FloatBuilder&>(*list.value_builder())
                 .AppendValues(vec->data(), static_cast<int64_t>(vec->size()));
      }
      break;
    }
    // Takes either a vector already quantised, whose scale and codes are kept unchanged, or a
    // float vector, quantised here. Both paths test the dimension first, so that a cell comes out
    // at exactly 4 + dim bytes. An Arrow failure is reported here, not after the switch, so that
    // its text names the property.
    case K::kInt8Vector: {
      std::string cell;
      if (auto q = v.get_if<core::VecI8>()) {
        if (q->codes.size() != p.data_type.dim) {
          return core::Err(StorageError::invariant(
              "property '" + name + "' int8 vector dim=" + std::to_string(q->codes.size()) +
              " != declared " + std::to_string(p.data_type.dim)));
        }
        cell = int8_cell(q->scale, q->codes);
      } else if (auto vec = v.get_if<std::vector<float>>()) {
        if (vec->size() != p.data_type.dim) {
          return core::Err(StorageError::invariant(
              "property '" + name + "' vector dim=" + std::to_string(vec->size()) +
              " != declared int8 vector " + std::to_string(p.data_type.dim)));
        }
        float scale;
        std::vector<int8_t> codes;
        quantize(*vec, scale, codes);
        cell = int8_cell(scale, codes);
      } else {
        return core::Err(mismatch(p, v));
      }
      st = static_cast<arrow::FixedSizeBinaryBuilder&>(builder).Append(cell);
      if (!st.ok()) {
        return core::Err(StorageError::invariant("int8 vector append for '" + name +
                                                 "': " + st.ToString()));
      }
      return {};
    }
    // There is no kind test: a JSON column takes whatever value check_storable accepts, written as
    // tagged text.
    case K::kJson: {
      // Refuse what could not be read back (a non-finite vector element).
      auto storable = core::check_storable(v);
      if (!storable.ok()) {
        return core::Err(StorageError::invariant("json encode for '" + name + "': " +
                                                 core::core_error_message(storable.error())));
      }
      std::string text;
      core::encode_tagged_value(v, text);
      st = static_cast<arrow::StringBuilder&>(builder).Append(text);
      break;
    }
  }
  if (!st.ok()) return core::Err(arrow_failure("node batch build", st));
  return {};
}

// Marks the null cells of a finished FloatVector column.
StorageResult<std::shared_ptr<arrow::Array>> with_validity(const std::shared_ptr<arrow::Array>& array,
                                                           const std::vector<bool>& valid) {
  arrow::TypedBufferBuilder<bool> bits;
  arrow::Status st = bits.Reserve(static_cast<int64_t>(valid.size()));
  int64_t nulls = 0;
  for (bool v : valid) {
    bits.UnsafeAppend(v);
    nulls += v ? 0 : 1;
  }
  std::shared_ptr<arrow::Buffer> bitmap;
  if (st.ok()) st = bits.Finish(&bitmap);
  if (!st.ok()) return core::Err(arrow_failure("node batch build", st));
  // Without nulls the array goes back untouched and the bitmap is dropped.
  if (nulls == 0) return array;
  // The copy is shallow: value buffers and children are shared, and only the new descriptor gets
  // the bitmap, so the array passed in is not altered. null_count must agree with the bitmap;
  // valid = {true, false, true} gives one null.
  auto data = array->data()->Copy();
  data->buffers[0] = std::move(bitmap);
  data->null_count = nulls;
  return arrow::MakeArray(data);
}

// One builder per output column, all of which must gain exactly one entry per row. `properties`
// and `valid` run parallel to the declared properties, so index i means the same property in all
// three. `label_ids` is a borrowed pointer to the child builder that `labels` keeps alive.
struct Builders {
  arrow::FixedSizeBinaryBuilder node_id{arrow::fixed_size_binary(16), write_pool()};
  arrow::BooleanBuilder tombstone{write_pool()};
  arrow::UInt64Builder lsn{write_pool()};
  std::shared_ptr<arrow::ListBuilder> labels;
  arrow::UInt32Builder* label_ids = nullptr;
  std::vector<std::unique_ptr<arrow::ArrayBuilder>> properties;
  std::vector<std::vector<bool>> valid;  // per property; kept for FloatVector columns
  arrow::StringBuilder overflow{write_pool()};
  arrow::UInt64Builder schema_version{write_pool()};
};

// The property map text of a record this process encoded, when its
// properties all go to the overflow column: the encoder's text of that map.
std::optional<std::string_view> canonical_overflow_text(const NodeSstRecord& row) {
  if (!row.canonical || !row.record) return std::nullopt;
  return canonical_property_text(*row.record);
}

// Fills every column but node_id, which build_node_batch has appended already. With `given` null
// the record is decoded here into `local`; otherwise the caller's record is read and must stay
// unchanged. An error can leave columns at unequal lengths, so the builders must then be dropped.
StorageResult<void> append_live(Builders& b, std::span<const core::PropertyDefRepr> properties,
                                const NodeSstRecord& row, const core::NodeWriteRecord* given) {
  core::NodeWriteRecord local;
  if (given == nullptr) {
    auto decoded = core::decode_node_json(*row.record);
    if (!decoded.ok()) {
      return core::Err(StorageError::undecodable_node(core::NodeId::from_bytes(row.id.data()), std::move(decoded).error()));
    }
    local = std::move(decoded).value();
  }
  const core::NodeWriteRecord& record = given != nullptr ? *given : local;
  arrow::Status st = b.tombstone.Append(false);
  if (st.ok()) st = b.lsn.Append(row.lsn);
  if (st.ok()) st = b.labels->Append();
  // The list slot is opened first and the ids appended after it belong to this row. A node without
  // labels therefore gets an empty list, not a null.
  if (st.ok() && !record.labels.empty()) {
    st = b.label_ids->AppendValues(record.labels.data(), static_cast<int64_t>(record.labels.size()));
  }
  if (!st.ok()) return core::Err(arrow_failure("node batch build", st));

  // A property that is absent and one stored as an explicit null both become a null cell, so the
  // column does not tell them apart.
  for (size_t i = 0; i < properties.size(); ++i) {
    auto it = record.properties.find(properties[i].name);
    const PropertyValue* v =
        it == record.properties.end() || it->second.is_null() ? nullptr : &it->second;
    VELKOR_TRY(append_cell(*b.properties[i], properties[i], v));
    b.valid[i].push_back(v != nullptr);
  }

  // The ready-made text covers the whole property map, so it serves only when nothing is declared;
  // otherwise declared values would appear in the overflow as well as in their own columns. An
  // empty map, "{}", becomes null, as in the branch that rebuilds the text.
  std::optional<std::string_view> text = properties.empty() ? canonical_overflow_text(row) : std::nullopt;
  if (text) {
    // Every property overflows, and the record's own map is the text.
    st = *text == "{}" ? b.overflow.AppendNull() : b.overflow.Append(*text);
  } else {
    core::PropertyMap overflow;
    for (const auto& [name, value] : record.properties) {
      bool declared = false;
      for (const auto& p : properties) declared = declared || p.name == name;
      if (declared) continue;
      // A record decoded here can give up its values, because the declared cells were appended
      // above and a moved value is not read again. The caller's record has to be copied from.
      if (given == nullptr) {
        overflow.emplace(name, std::move(local.properties.at(name)));
      } else {
        overflow.emplace(name, value);
      }
    }
    if (overflow.empty()) {
      st = b.overflow.AppendNull();
    } else {
      auto storable = core::check_storable(overflow);
      if (!storable.ok()) {
        return core::Err(
            StorageError::invariant("overflow encode: " + core::core_error_message(storable.error())));
      }
      std::string encoded;
      core::encode_property_map(overflow, encoded);
      st = b.overflow.Append(encoded);
    }
  }
  if (st.ok()) st = b.schema_version.Append(record.schema_version);
  if (!st.ok()) return core::Err(arrow_failure("node batch build", st));
  return {};
}

// A deleted node still takes one entry in each column to keep the lengths equal: empty labels,
// null properties and overflow, and schema version 0. Only its id and lsn carry information.
StorageResult<void> append_tombstone(Builders& b, const NodeSstRecord& row) {
  arrow::Status st = b.tombstone.Append(true);
  if (st.ok()) st = b.lsn.Append(row.lsn);
  if (st.ok()) st = b.labels->Append();
  for (size_t i = 0; i < b.properties.size(); ++i) {
    if (!st.ok()) break;
    // Same rule as in append_cell, recognised by Arrow type here: a float vector gets zeroed child
    // slots and is marked null at the end through `valid`. Int8 vectors are fixed-size binary and
    // take a plain null.
    st = b.properties[i]->type()->id() == arrow::Type::FIXED_SIZE_LIST
             ? b.properties[i]->AppendEmptyValue()
             : b.properties[i]->AppendNull();
    b.valid[i].push_back(false);
  }
  if (st.ok()) st = b.overflow.AppendNull();
  if (st.ok()) st = b.schema_version.Append(0);
  if (!st.ok()) return core::Err(arrow_failure("node batch build", st));
  return {};
}

}  // namespace

StorageResult<std::shared_ptr<arrow::RecordBatch>> build_node_batch(
    const std::shared_ptr<arrow::Schema>& schema, std::span<const core::PropertyDefRepr> properties,
    std::span<const NodeSstRecord> rows, std::span<const core::NodeWriteRecord* const> decoded) {
  // `decoded` is indexed by row below, so a list of another length would pair records with the
  // wrong rows or run past its end.
  if (!decoded.empty() && decoded.size() != rows.size()) {
    return core::Err(StorageError::invariant("node batch build: " + std::to_string(decoded.size()) +
                                             " decoded records for " + std::to_string(rows.size()) + " rows"));
  }
  Builders b;
  const auto n = static_cast<int64_t>(rows.size());
  auto label_ids = std::make_shared<arrow::UInt32Builder>(write_pool());
  b.label_ids = label_ids.get();
  b.labels = std::make_shared<arrow::ListBuilder>(
      write_pool(), label_ids,
      arrow::list(arrow::field("item", arrow::uint32(), true)));
  // Reserves one slot per row; label ids and string bytes still grow as they are appended.
  arrow::Status st = b.node_id.Reserve(n);
  if (st.ok()) st = b.tombstone.Reserve(n);
  if (st.ok()) st = b.lsn.Reserve(n);
  if (st.ok()) st = b.labels->Reserve(n);
  if (st.ok()) st = b.overflow.Reserve(n);
  if (st.ok()) st = b.schema_version.Reserve(n);
  for (const auto& p : properties) {
    if (!st.ok()) break;
    std::unique_ptr<arrow::ArrayBuilder> builder;
    st = arrow::MakeBuilder(write_pool(), node_property_arrow_type(p.data_type),
                            &builder);
    if (st.ok()) st = builder->Reserve(n);
    if (st.ok()) b.properties.push_back(std::move(builder));
    b.valid.emplace_back();
    if (p.data_type.kind == K::kFloatVector) b.valid.back().reserve(rows.size());
  }
  if (!st.ok()) return core::Err(arrow_failure("node batch build", st));

  for (size_t r = 0; r < rows.size(); ++r) {
    const NodeSstRecord& row = rows[r];
    st = b.node_id.Append(row.id.data());
    if (!st.ok()) return core::Err(arrow_failure("node_id append", st));
    // The presence of a record, not a flag, decides between live and tombstone. A live row whose
    // `decoded` entry is null is decoded by append_live.
    if (row.record) {
      VELKOR_TRY(append_live(b, properties, row, decoded.empty() ? nullptr : decoded[r]));
    } else {
      VELKOR_TRY(append_tombstone(b, row));
    }
  }

  arrow::ArrayVector columns;
  // Pushes a column even after a failure, possibly a null one; st is tested before any column is
  // used.
  auto finish = [&](arrow::ArrayBuilder& builder) {
    std::shared_ptr<arrow::Array> array;
    if (st.ok()) st = builder.Finish(&array);
    columns.push_back(std::move(array));
  };
  // This order must match the schema's fields, because RecordBatch::Make does not check the
  // columns against the schema.
  finish(b.node_id);
  finish(b.tombstone);
  finish(b.lsn);
  finish(*b.labels);
  for (auto& p : b.properties) finish(*p);
  finish(b.overflow);
  finish(b.schema_version);
  if (!st.ok()) return core::Err(arrow_failure("node batch build", st));
  for (size_t i = 0; i < properties.size(); ++i) {
    if (properties[i].data_type.kind != K::kFloatVector) continue;
    // The offset 4 skips node_id, tombstone, lsn and labels, so property 0 is columns[4]. It must
    // change if a column is added before the properties.
    VELKOR_ASSIGN_OR_RETURN(columns[4 + i], with_validity(columns[4 + i], b.valid[i]));
  }
  return arrow::RecordBatch::Make(schema, n, std::move(columns));
}

}  // namespace velkor::storage
