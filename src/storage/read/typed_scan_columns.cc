#include "storage/read/typed_scan_columns.h"

#include <cstring>
#include <set>
#include <unordered_map>

#include <arrow/api.h>

#include "storage/read/snapshot.h"
#include "storage/sst/typed_columns.h"
#include "storage/store/object_path.h"

namespace velkor::storage {
namespace {

// Numbers a column's distinct values from 1 as the rows first meet them,
// as the overflow decoding numbers them: equal values (bit-equal for
// floats, so -0.0 and 0.0 stay apart) share a code.
template <class Key>
class Numbering {
 public:
  explicit Numbering(NodeTableColumn& column, size_t rows) : column_(column) {
    column_.codes.resize(rows);
    column_.counts.assign(1, 0);
  }
  // Row `row` holds no value.
  void none(size_t row) {
    column_.codes[row] = 0;
    ++column_.counts[0];
  }
  // Row `row` holds the value keyed `key`; make() makes it when new.
  template <class Make>
  void value(size_t row, const Key& key, Make&& make) {
    auto [it, inserted] = codes_.try_emplace(key, 0);
    if (inserted) {
      column_.values.push_back(make());
      column_.counts.push_back(0);
      it->second = static_cast<uint32_t>(column_.values.size());
    }
    column_.codes[row] = it->second;
    ++column_.counts[it->second];
  }
  void reserve(size_t distinct) { codes_.reserve(distinct); }

 private:
  NodeTableColumn& column_;
  std::unordered_map<Key, uint32_t> codes_;
};

template <class ArrayType, class Key, class KeyOf, class ValueOf>
void number_rows(const arrow::ChunkedArray& chunks, Numbering<Key>& numbering, KeyOf key_of, ValueOf value_of) {
  size_t row = 0;
  for (const std::shared_ptr<arrow::Array>& chunk : chunks.chunks()) {
    const auto& array = static_cast<const ArrayType&>(*chunk);
    for (int64_t i = 0; i < array.length(); ++i, ++row) {
      if (array.IsNull(i)) {
        numbering.none(row);
      } else {
        numbering.value(row, key_of(array, i), [&] { return core::PropertyValue(value_of(array, i)); });
      }
    }
  }
}

NodeTableColumn column_of(const arrow::ChunkedArray& chunks) {
  NodeTableColumn column;
  const size_t rows = static_cast<size_t>(chunks.length());
  switch (chunks.type()->id()) {
    case arrow::Type::INT64: {
      Numbering<int64_t> numbering(column, rows);
      numbering.reserve(rows);
      number_rows<arrow::Int64Array>(
          chunks, numbering, [](const arrow::Int64Array& a, int64_t i) { return a.Value(i); },
          [](const arrow::Int64Array& a, int64_t i) { return a.Value(i); });
      break;
    }
    case arrow::Type::DOUBLE: {
      Numbering<uint64_t> numbering(column, rows);
      numbering.reserve(rows);
      number_rows<arrow::DoubleArray>(
          chunks, numbering,
          [](const arrow::DoubleArray& a, int64_t i) {
            const double v = a.Value(i);
            uint64_t bits;
            std::memcpy(&bits, &v, sizeof bits);
            return bits;
          },
          [](const arrow::DoubleArray& a, int64_t i) { return a.Value(i); });
      break;
    }
    case arrow::Type::BOOL: {
      Numbering<uint8_t> numbering(column, rows);
      number_rows<arrow::BooleanArray>(
          chunks, numbering, [](const arrow::BooleanArray& a, int64_t i) { return static_cast<uint8_t>(a.Value(i)); },
          [](const arrow::BooleanArray& a, int64_t i) { return a.Value(i); });
      break;
    }
    default: {  // STRING, as read_typed_columns checked
      Numbering<std::string_view> numbering(column, rows);
      numbering.reserve(rows);
      number_rows<arrow::StringArray>(
          chunks, numbering, [](const arrow::StringArray& a, int64_t i) { return a.GetView(i); },
          [](const arrow::StringArray& a, int64_t i) { return std::string(a.GetView(i)); });
      break;
    }
  }
  return column;
}

// A column of `rows` rows, none holding a value.
NodeTableColumn empty_column(size_t rows) {
  NodeTableColumn column;
  column.codes.resize(rows);
  std::fill(column.codes.begin(), column.codes.end(), 0u);
  column.counts.assign(1, rows);
  return column;
}

// The side-car's object path for a table's relative path, none for a name
// that is not a node table's.
std::optional<std::string> sidecar_relative_path(std::string_view table_path) {
  const size_t slash = table_path.rfind('/');
  const std::string_view directory = slash == std::string_view::npos ? "" : table_path.substr(0, slash + 1);
  std::optional<std::string> name = typed_columns_file_name(table_path.substr(directory.size()));
  if (!name) return std::nullopt;
  return std::string(directory) + *name;
}

}  // namespace

std::vector<std::shared_ptr<const NodeTableColumn>> typed_scan_columns(const Snapshot& snapshot,
                                                                       const SstDescriptor& table,
                                                                       std::span<const std::string> names) {
  std::vector<std::shared_ptr<const NodeTableColumn>> out(names.size());
  if (names.empty()) return out;
  std::optional<std::string> relative = sidecar_relative_path(table.path);
  if (!relative) return out;
  auto path = snapshot.sst_object_path(*relative);
  if (!path.ok()) return out;
  auto parsed = ObjectPath::parse(*path);
  if (!parsed.ok()) return out;
  auto fetched = snapshot.view().ns.store->get(*parsed);
  if (!fetched.ok()) return out;  // missing (a table written before side-cars) or unreachable
  const std::set<std::string> asked(names.begin(), names.end());
  std::optional<TypedColumns> typed = read_typed_columns(fetched->bytes, asked);
  if (!typed || static_cast<uint64_t>(typed->rows) != table.row_count) return out;
  for (size_t p = 0; p < names.size(); ++p) {
    if (typed->untyped.contains(names[p])) continue;
    auto found = typed->columns.find(names[p]);
    if (found == typed->columns.end()) {
      out[p] = std::make_shared<const NodeTableColumn>(empty_column(static_cast<size_t>(typed->rows)));
    } else if (found->second) {
      out[p] = std::make_shared<const NodeTableColumn>(column_of(*found->second));
    }
  }
  return out;
}

}  // namespace velkor::storage
