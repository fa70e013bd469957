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

// Each node's value of each property column, found by walking the node's
// map (byte order) beside the sorted column names once, not by a search
// per cell: cells[row * width + column] points at the value, or is null.
std::vector<const core::PropertyValue*> property_cells(const std::vector<NodeRecord>& nodes,
                                                       const std::vector<std::string>& properties) {
  const size_t width = properties.size();
  std::vector<const core::PropertyValue*> cells(nodes.size() * width, nullptr);
  for (size_t row = 0; row < nodes.size(); ++row) {
    size_t column = 0;
    for (const auto& [name, value] : nodes[row].properties) {
      while (column < width && properties[column] < name) ++column;
      if (column == width) break;
      if (properties[column] == name) cells[row * width + column] = &value;
    }
  }
  return cells;
}

// The one kind every present value of column `column` has, when it is a
// kind built here; kNull otherwise (the caller's path then builds it).
Kind column_kind(const std::vector<const core::PropertyValue*>& cells, size_t width, size_t column) {
  Kind kind = Kind::kNull;
  for (size_t at = column; at < cells.size(); at += width) {
    const core::PropertyValue* value = cells[at];
    if (value == nullptr || value->is_null()) continue;
    Kind k = value->kind();
    if (k != Kind::kBool && k != Kind::kI64 && k != Kind::kF64 && k != Kind::kStr) return Kind::kNull;
    if (kind == Kind::kNull) {
      kind = k;
    } else if (kind != k) {
      return Kind::kNull;
    }
  }
  return kind;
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

arrow::Status build(const std::vector<NodeRecord>& nodes, const std::vector<std::string>& properties,
                    std::vector<bool>& native, Columns& fields, Arrays& arrays) {
  const auto rows = static_cast<int64_t>(nodes.size());
  {
    arrow::StringBuilder ids;
    ARROW_RETURN_NOT_OK(ids.Reserve(rows));
    ARROW_RETURN_NOT_OK(ids.ReserveData(rows * static_cast<int64_t>(core::NodeId::kTextSize)));
    for (const NodeRecord& node : nodes) ARROW_RETURN_NOT_OK(ids.Append(core::format_node_id(node.id)));
    ARROW_RETURN_NOT_OK(add(fields, arrays, "id", ids));
    native.push_back(true);
  }
  {
    arrow::StringBuilder first;
    ARROW_RETURN_NOT_OK(first.Reserve(rows));
    for (const NodeRecord& node : nodes) {
      ARROW_RETURN_NOT_OK(node.labels.empty() ? first.Append("", 0) : first.Append(*node.labels.begin()));
    }
    ARROW_RETURN_NOT_OK(add(fields, arrays, "label", first));
    native.push_back(true);
  }
  {
    bool any_label = false;
    for (const NodeRecord& node : nodes) any_label = any_label || !node.labels.empty();
    native.push_back(any_label);  // lists that are all empty infer list<item: null>
    if (any_label) {
      auto names = std::make_shared<arrow::StringBuilder>();
      arrow::ListBuilder lists(arrow::default_memory_pool(), names);
      ARROW_RETURN_NOT_OK(lists.Reserve(rows));
      for (const NodeRecord& node : nodes) {
        ARROW_RETURN_NOT_OK(lists.Append());
        for (const std::string& label : node.labels) ARROW_RETURN_NOT_OK(names->Append(label));
      }
      ARROW_RETURN_NOT_OK(add(fields, arrays, "labels", lists));
    }
  }
  for (const char* name : {"lsn", "schema_version"}) {
    bool lsn = name[0] == 'l';
    bool fits = true;
    for (const NodeRecord& node : nodes) {
      fits = fits && (lsn ? node.lsn : node.schema_version) <= uint64_t{std::numeric_limits<int64_t>::max()};
    }
    native.push_back(fits);
    if (!fits) continue;
    arrow::Int64Builder values;
    ARROW_RETURN_NOT_OK(values.Reserve(rows));
    for (const NodeRecord& node : nodes) {
      values.UnsafeAppend(static_cast<int64_t>(lsn ? node.lsn : node.schema_version));
    }
    ARROW_RETURN_NOT_OK(add(fields, arrays, name, values));
  }
  const size_t width = properties.size();
  if (width == 0) return arrow::Status::OK();
  std::vector<const core::PropertyValue*> cells = property_cells(nodes, properties);
  for (size_t column = 0; column < width; ++column) {
    const std::string& name = properties[column];
    Kind kind = column_kind(cells, width, column);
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

bool export_node_columns(const std::vector<NodeRecord>& nodes, const std::vector<std::string>& properties,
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
