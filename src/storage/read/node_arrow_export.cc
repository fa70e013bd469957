// Adapter between node records and Arrow: Arrow statuses end here as false.
#include "storage/read/node_arrow_export.h"

#include <bit>
#include <cstdint>
#include <limits>
#include <memory>
#include <set>
#include <type_traits>
#include <unordered_map>

#include <arrow/api.h>
#include <arrow/c/bridge.h>

#include "core/node_id.h"

namespace velkor::storage {
namespace {

using Kind = core::PropertyValue::Kind;
using Columns = std::vector<std::shared_ptr<arrow::Field>>;
using Arrays = std::vector<std::shared_ptr<arrow::Array>>;

// Finishes a builder and appends its column. The field's type is read from the finished array, so
// schema and data agree, and nothing is appended when Finish fails, which keeps the two lists
// parallel.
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
  // Kinds are not widened: an integer followed by a double makes the column kMap, not a double
  // column. Nulls returned above, so integer, null, integer stays an integer column.
  if (!built_here || (column != Kind::kNull && column != value)) {
    column = Kind::kMap;
  } else {
    column = value;
  }
}

// One node's value of one property column: a record's value, or row
// `row` of a kept column; neither when the node lacks the property.
struct Cell {
  // Both pointers borrow from the scan, so it must outlive the cells.
  const core::PropertyValue* value = nullptr;
  const PropertyColumn* column = nullptr;
  uint32_t row = 0;

  Kind kind() const {
    if (value != nullptr) return value->kind();
    if (column == nullptr || column->state[row] != PropertyColumn::kPresent) return Kind::kNull;
    // A kept column of kind kMap stores a whole value per row, each with its own kind; other
    // columns have one kind for all their present rows.
    return column->kind == Kind::kMap ? column->values[row].kind() : column->kind;
  }
  // REQUIRES: kind() is that of T.
  template <class T>
  T get() const {
    if (value != nullptr) return *value->get_if<T>();
    if (column->kind == Kind::kMap) return *column->values[row].get_if<T>();
    if constexpr (std::is_same_v<T, bool>) {
      // The three scalar kinds share one array of 64-bit words: a bool is any nonzero word, an
      // integer is converted back to signed, and a double is stored as its bit pattern, so a
      // numeric cast would give a wrong value.
      return column->scalars[row] != 0;
    } else if constexpr (std::is_same_v<T, int64_t>) {
      return static_cast<int64_t>(column->scalars[row]);
    } else {
      return std::bit_cast<double>(column->scalars[row]);
    }
  }
  // REQUIRES: kind() is kStr. The view points into the record or the kept column and is valid only
  // as long as they are.
  std::string_view text() const {
    if (value != nullptr) return *value->get_if<std::string>();
    return column->kind == Kind::kMap ? std::string_view(*column->values[row].get_if<std::string>())
                                      : std::string_view(column->texts[row]);
  }
};

// The argument's type alone selects the overload; its value is ignored. This lets the template
// below turn T into the kind it must match.
constexpr Kind kind_of(bool) { return Kind::kBool; }
constexpr Kind kind_of(int64_t) { return Kind::kI64; }
constexpr Kind kind_of(double) { return Kind::kF64; }

template <class Builder, class T>
arrow::Status add_scalar_property(Columns& fields, Arrays& arrays, const std::vector<Cell>& cells, size_t width,
                                  size_t column, const std::string& name) {
  Builder builder;
  // Space for one entry per node is reserved up front, which the unchecked appends below depend
  // on. Width is not zero here, since the caller has a column to build.
  ARROW_RETURN_NOT_OK(builder.Reserve(static_cast<int64_t>(cells.size() / width)));
  // Cells are stored row by row, so a column is read in steps of width: with width 3, column 1 is
  // at 1, 4, 7 and so on.
  for (size_t at = column; at < cells.size(); at += width) {
    if (cells[at].kind() == kind_of(T())) {
      builder.UnsafeAppend(cells[at].template get<T>());
    } else {
      // A node without the property still takes a slot, as all columns of the batch must have one
      // entry per node.
      builder.UnsafeAppendNull();
    }
  }
  return add(fields, arrays, name, builder);
}

arrow::Status add_text_property(Columns& fields, Arrays& arrays, const std::vector<Cell>& cells, size_t width,
                                size_t column, const std::string& name) {
  arrow::StringBuilder builder;
  ARROW_RETURN_NOT_OK(builder.Reserve(static_cast<int64_t>(cells.size() / width)));
  for (size_t at = column; at < cells.size(); at += width) {
    // Only the slots were reserved, not the text bytes, so these appends may need to grow the
    // buffer and are checked.
    ARROW_RETURN_NOT_OK(cells[at].kind() == Kind::kStr ? builder.Append(cells[at].text()) : builder.AppendNull());
  }
  return add(fields, arrays, name, builder);
}

// The fixed fields of one node, wherever it is kept.
struct NodeView {
  // The references point into the record or the kept columns, so a view must not outlive the scan
  // it came from.
  const core::NodeId& id;
  const std::set<std::string>& labels;
  uint64_t lsn;
  uint64_t schema_version;
};

NodeView view_of(const NodeScanRows::Ref& ref) {
  if (ref.record != nullptr) return NodeView{ref.record->id, ref.record->labels, ref.record->lsn, ref.record->schema_version};
  const DecodedNodeColumns& c = *ref.columns;
  // Label sets are kept once per distinct set index: label_set gives the row's index into
  // label_sets, so rows with the same index share one set.
  return NodeView{c.ids[ref.row], c.label_sets[c.label_set[ref.row]], c.lsns[ref.row], c.schema_versions[ref.row]};
}

// Everything is gathered in one pass over the nodes (records sit apart in
// memory, so each visit costs a cache miss or more): the fixed columns,
// each property's cell (found by walking the node's properties, in byte
// order, beside the sorted column names: cells[row * width + column]) and
// each property column's kind. The property columns are then built from
// the cells.
arrow::Status build(const NodeScanRows& scan, const std::vector<std::string>& properties, std::vector<bool>& native,
                    Columns& fields, Arrays& arrays) {
  const std::vector<NodeScanRows::Ref>& nodes = scan.nodes;
  const auto rows = static_cast<int64_t>(nodes.size());
  const size_t width = properties.size();
  arrow::StringBuilder ids;
  ARROW_RETURN_NOT_OK(ids.Reserve(rows));
  // Ids have a fixed text size, so the bytes can be reserved exactly along with the slots; the
  // unchecked append in the loop needs both.
  ARROW_RETURN_NOT_OK(ids.ReserveData(rows * static_cast<int64_t>(core::NodeId::kTextSize)));
  arrow::StringBuilder first;
  ARROW_RETURN_NOT_OK(first.Reserve(rows));
  auto names = std::make_shared<arrow::StringBuilder>();
  // The list builder shares the names builder as its child: labels appended to names fall into the
  // list opened last.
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
  std::vector<Cell> cells(nodes.size() * width);
  std::vector<Kind> kinds(width, Kind::kNull);
  // Where each kept group's columns sit among the property columns.
  const DecodedNodeColumns* mapped = nullptr;
  // An entry equal to width marks a kept column that was not asked for.
  std::vector<size_t> column_of;
  char id_text[core::NodeId::kTextSize];
  for (size_t row = 0; row < nodes.size(); ++row) {
    const NodeScanRows::Ref& ref = nodes[row];
    NodeView node = view_of(ref);
    core::write_node_id(node.id, id_text);
    ids.UnsafeAppend(id_text, static_cast<int32_t>(core::NodeId::kTextSize));
    // The label column takes the first label in the set's order, and an empty string, not a null,
    // for a node without labels.
    ARROW_RETURN_NOT_OK(node.labels.empty() ? first.Append("", 0) : first.Append(*node.labels.begin()));
    // The list must be opened before its labels are appended, or they would land in the previous
    // node's list. A node without labels gets an empty list.
    ARROW_RETURN_NOT_OK(lists.Append());
    for (const std::string& label : node.labels) ARROW_RETURN_NOT_OK(names->Append(label));
    any_label = any_label || !node.labels.empty();
    // Arrow's column is signed. One value above the int64 maximum drops the whole column after the
    // loop, so the converted values appended below are then never exported.
    lsn_fits = lsn_fits && node.lsn <= kInt64Max;
    version_fits = version_fits && node.schema_version <= kInt64Max;
    lsns.UnsafeAppend(static_cast<int64_t>(node.lsn));
    versions.UnsafeAppend(static_cast<int64_t>(node.schema_version));
    Cell* out = cells.data() + row * width;
    if (ref.record != nullptr) {
      // Both sequences ascend, so column never moves back. REQUIRES: properties is sorted in byte
      // order. With age and name asked for and a record holding city and name, city moves column
      // past age and matches nothing, then name matches column 1.
      size_t column = 0;
      for (const auto& [name, value] : ref.record->properties) {
        while (column < width && properties[column] < name) ++column;
        if (column == width) break;
        if (properties[column] == name) {
          out[column].value = &value;
          note_kind(kinds[column], value.kind());
        }
      }
      continue;
    }
    // The name match is worked out once for a run of nodes from the same group, not per node. It
    // is redone when the group changes, even to one seen before.
    if (ref.columns != mapped) {
      mapped = ref.columns;
      column_of.clear();
      size_t column = 0;
      for (const PropertyColumn& kept : mapped->properties) {
        while (column < width && properties[column] < kept.name) ++column;
        column_of.push_back(column < width && properties[column] == kept.name ? column : width);
      }
    }
    for (size_t k = 0; k < mapped->properties.size(); ++k) {
      const PropertyColumn& kept = mapped->properties[k];
      // Columns the node lacks, or nobody asked for, leave the cell empty. A state that is neither
      // absent nor present does get a cell, but it reads as kNull and does not affect the column's
      // kind.
      if (kept.state[ref.row] == PropertyColumn::kAbsent || column_of[k] == width) continue;
      Cell& cell = out[column_of[k]];
      cell.column = &kept;
      cell.row = ref.row;
      note_kind(kinds[column_of[k]], cell.kind());
    }
  }
  ARROW_RETURN_NOT_OK(add(fields, arrays, "id", ids));
  // native gets one flag per wanted column, built or not: id, label, labels, lsn, schema_version,
  // then the properties in order. The batch holds only the columns flagged true, so a reader finds
  // a column's place by counting the true flags before it.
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
    // A column of mixed or unsupported kinds is treated like one with no values at all: its flag
    // is false and no array is built for it.
    Kind kind = kinds[column] == Kind::kMap ? Kind::kNull : kinds[column];
    native.push_back(kind != Kind::kNull);
    switch (kind) {
      case Kind::kBool:
        ARROW_RETURN_NOT_OK((add_scalar_property<arrow::BooleanBuilder, bool>(fields, arrays, cells, width, column, name)));
        break;
      case Kind::kI64:
        ARROW_RETURN_NOT_OK((add_scalar_property<arrow::Int64Builder, int64_t>(fields, arrays, cells, width, column, name)));
        break;
      case Kind::kF64:
        ARROW_RETURN_NOT_OK((add_scalar_property<arrow::DoubleBuilder, double>(fields, arrays, cells, width, column, name)));
        break;
      case Kind::kStr:
        ARROW_RETURN_NOT_OK(add_text_property(fields, arrays, cells, width, column, name));
        break;
      default:
        break;
    }
  }
  return arrow::Status::OK();
}

}  // namespace

// Collects the names that at least one scanned node has. Records add theirs directly; for kept
// groups only marks are set per row and each marked name is added once at the end, which spares a
// string lookup per row. The set returns names ascending and without duplicates, the order the
// export's column matching needs.
std::vector<std::string> scan_property_names(const NodeScanRows& scan) {
  std::set<std::string> names;
  std::unordered_map<const DecodedNodeColumns*, std::vector<bool>> seen;
  for (const NodeScanRows::Ref& ref : scan.nodes) {
    if (ref.record != nullptr) {
      for (const auto& entry : ref.record->properties) names.insert(entry.first);
      continue;
    }
    std::vector<bool>& marks = seen[ref.columns];
    // Sizes the marks to all false when a group is first met, and changes nothing on later rows.
    marks.resize(ref.columns->properties.size());
    for (size_t k = 0; k < marks.size(); ++k) {
      // A column of the group counts only if a row in this scan has it, as the scan may hold just
      // some of the group's rows.
      marks[k] = marks[k] || ref.columns->properties[k].state[ref.row] != PropertyColumn::kAbsent;
    }
  }
  for (const auto& [columns, marks] : seen) {
    for (size_t k = 0; k < marks.size(); ++k) {
      if (marks[k]) names.insert(columns->properties[k].name);
    }
  }
  return std::vector<std::string>(names.begin(), names.end());
}

bool export_node_columns(const NodeScanRows& nodes, const std::vector<std::string>& properties,
                         std::vector<bool>& native, ArrowArray* array, ArrowSchema* schema) {
  Columns fields;
  Arrays arrays;
  native.clear();
  // On false, native may be partly filled, so it has meaning only when the export succeeds.
  if (!build(nodes, properties, native, fields, arrays).ok()) return false;
  auto batch = arrow::RecordBatch::Make(arrow::schema(std::move(fields)), static_cast<int64_t>(nodes.nodes.size()),
                                        std::move(arrays));
  // On success the caller owns the exported structures and must run their release callbacks, as
  // the Arrow C data interface requires.
  return arrow::ExportRecordBatch(*batch, array, schema).ok();
}

}  // namespace velkor::storage
