// Adapter between node records and Arrow: Arrow statuses end here as false.
#include "storage/read/node_arrow_export.h"

#include <cstdint>
#include <limits>
#include <memory>

#include <arrow/api.h>
#include <arrow/c/bridge.h>

#include "core/node_id.h"

namespace velkor::storage {
namespace {

using Kind = core::PropertyValue::Kind;
using Columns = std::vector<std::shared_ptr<arrow::Field>>;
using Arrays = std::vector<std::shared_ptr<arrow::Array>>;

arrow::Status add(Columns& fields, Arrays& arrays, const std::string& name, arrow::ArrayBuilder& builder) {
  std::shared_ptr<arrow::Array> array;
  ARROW_RETURN_NOT_OK(builder.Finish(&array));
  fields.push_back(arrow::field(name, array->type()));
  arrays.push_back(std::move(array));
  return arrow::Status::OK();
}

// The kind every present value of a property column shares, as far as
// the values seen so far tell: kNull until the first value; kMap (never a
// kind built here) once the column holds a kind not built here, or two
// kinds.
void note_kind(Kind& column, Kind value) {
  if (value == Kind::kNull || column == Kind::kMap) return;
  bool built_here = value == Kind::kBool || value == Kind::kI64 || value == Kind::kF64 || value == Kind::kStr;
  if (!built_here || (column != Kind::kNull && column != value)) {
    column = Kind::kMap;
  } else {
    column = value;
  }
}

template <class Builder, class T, class Append>
arrow::Status add_property(Columns& fields, Arrays& arrays, const std::vector<const core::PropertyValue*>& cells,
                           size_t width, size_t column, const std::string& name, Append append) {
  Builder builder;
  ARROW_RETURN_NOT_OK(builder.Reserve(static_cast<int64_t>(cells.size() / width)));
  for (size_t at = column; at < cells.size(); at += width) {
    const T* value = cells[at] == nullptr ? nullptr : cells[at]->template get_if<T>();
    ARROW_RETURN_NOT_OK(value ? append(builder, *value) : builder.AppendNull());
  }
  return add(fields, arrays, name, builder);
}

// Everything is gathered in one pass over the records (they sit apart in
// memory, so each visit costs a cache miss or more): the fixed columns,
// each property's value (found by walking the node's map, in byte order,
// beside the sorted column names: cells[row * width + column], or null)
// and each property column's kind. The property columns are then built
// from the cells.
arrow::Status build(std::span<const NodeRecord* const> nodes, const std::vector<std::string>& properties,
                    std::vector<bool>& native, Columns& fields, Arrays& arrays) {
  const auto rows = static_cast<int64_t>(nodes.size());
  const size_t width = properties.size();
  arrow::StringBuilder ids;
  ARROW_RETURN_NOT_OK(ids.Reserve(rows));
  ARROW_RETURN_NOT_OK(ids.ReserveData(rows * static_cast<int64_t>(core::NodeId::kTextSize)));
  arrow::StringBuilder first;
  ARROW_RETURN_NOT_OK(first.Reserve(rows));
  auto names = std::make_shared<arrow::StringBuilder>();
  arrow::ListBuilder lists(arrow::default_memory_pool(), names);
  ARROW_RETURN_NOT_OK(lists.Reserve(rows));
  arrow::Int64Builder lsns;
  ARROW_RETURN_NOT_OK(lsns.Reserve(rows));
  arrow::Int64Builder versions;
  ARROW_RETURN_NOT_OK(versions.Reserve(rows));
  bool any_label = false;
  bool lsn_fits = true;
  bool version_fits = true;
  constexpr uint64_t kInt64Max = std::numeric_limits<int64_t>::max();
  std::vector<const core::PropertyValue*> cells(nodes.size() * width, nullptr);
  std::vector<Kind> kinds(width, Kind::kNull);
  char id_text[core::NodeId::kTextSize];
  for (size_t row = 0; row < nodes.size(); ++row) {
    const NodeRecord& node = *nodes[row];
    core::write_node_id(node.id, id_text);
    ids.UnsafeAppend(id_text, static_cast<int32_t>(core::NodeId::kTextSize));
    ARROW_RETURN_NOT_OK(node.labels.empty() ? first.Append("", 0) : first.Append(*node.labels.begin()));
    ARROW_RETURN_NOT_OK(lists.Append());
    for (const std::string& label : node.labels) ARROW_RETURN_NOT_OK(names->Append(label));
    any_label = any_label || !node.labels.empty();
    lsn_fits = lsn_fits && node.lsn <= kInt64Max;
    version_fits = version_fits && node.schema_version <= kInt64Max;
    lsns.UnsafeAppend(static_cast<int64_t>(node.lsn));
    versions.UnsafeAppend(static_cast<int64_t>(node.schema_version));
    size_t column = 0;
    for (const auto& [name, value] : node.properties) {
      while (column < width && properties[column] < name) ++column;
      if (column == width) break;
      if (properties[column] == name) {
        cells[row * width + column] = &value;
        note_kind(kinds[column], value.kind());
      }
    }
  }
  ARROW_RETURN_NOT_OK(add(fields, arrays, "id", ids));
  native.push_back(true);
  ARROW_RETURN_NOT_OK(add(fields, arrays, "label", first));
  native.push_back(true);
  native.push_back(any_label);  // lists that are all empty infer list<item: null>
  if (any_label) ARROW_RETURN_NOT_OK(add(fields, arrays, "labels", lists));
  native.push_back(lsn_fits);
  if (lsn_fits) ARROW_RETURN_NOT_OK(add(fields, arrays, "lsn", lsns));
  native.push_back(version_fits);
  if (version_fits) ARROW_RETURN_NOT_OK(add(fields, arrays, "schema_version", versions));

  for (size_t column = 0; column < width; ++column) {
    const std::string& name = properties[column];
    Kind kind = kinds[column] == Kind::kMap ? Kind::kNull : kinds[column];
    native.push_back(kind != Kind::kNull);
    switch (kind) {
      case Kind::kBool:
        ARROW_RETURN_NOT_OK((add_property<arrow::BooleanBuilder, bool>(
            fields, arrays, cells, width, column, name, [](arrow::BooleanBuilder& b, bool v) { return b.Append(v); })));
        break;
      case Kind::kI64:
        ARROW_RETURN_NOT_OK((add_property<arrow::Int64Builder, int64_t>(
            fields, arrays, cells, width, column, name, [](arrow::Int64Builder& b, int64_t v) { return b.Append(v); })));
        break;
      case Kind::kF64:
        ARROW_RETURN_NOT_OK((add_property<arrow::DoubleBuilder, double>(
            fields, arrays, cells, width, column, name, [](arrow::DoubleBuilder& b, double v) { return b.Append(v); })));
        break;
      case Kind::kStr:
        ARROW_RETURN_NOT_OK((add_property<arrow::StringBuilder, std::string>(
            fields, arrays, cells, width, column, name,
            [](arrow::StringBuilder& b, const std::string& v) { return b.Append(v); })));
        break;
      default:
        break;
    }
  }
  return arrow::Status::OK();
}

}  // namespace

bool export_node_columns(std::span<const NodeRecord* const> nodes, const std::vector<std::string>& properties,
                         std::vector<bool>& native, ArrowArray* array, ArrowSchema* schema) {
  Columns fields;
  Arrays arrays;
  native.clear();
  if (!build(nodes, properties, native, fields, arrays).ok()) return false;
  auto batch = arrow::RecordBatch::Make(arrow::schema(std::move(fields)), static_cast<int64_t>(nodes.size()),
                                        std::move(arrays));
  return arrow::ExportRecordBatch(*batch, array, schema).ok();
}

}  // namespace velkor::storage
