/*
 * Builds the list row by row: a row that points to a record goes through record_row, any other
 * through its group's columns, and both end in node_dict, which copies a prepared dict and fills
 * in the row's own entries. The maps shapes_ and groups_ own what is shared, while the rest holds
 * plain pointers into them; both maps keep their elements in place when they grow, and nothing is
 * erased during a conversion. Keys must exist before the first row is built. A null from any step
 * ends the whole conversion.
 */
#include "python/node_scan_out.h"

#include <bit>

#include "python/collector_pause.h"

namespace velkor::python {
namespace {

using Kind = core::PropertyValue::Kind;

// In the order of NodeScanOut::Key, which is the order of the dict's keys.
constexpr const char* kKeyNames[] = {"id", "label", "labels", "lsn", "schema_version", "properties"};

// The set is ordered, so this is its smallest name: {"Person", "Admin"} gives "Admin". A node
// without labels gives an empty view. The view points into the set and must not outlive it.
std::string_view first_label_of(const std::set<std::string>& labels) {
  return labels.empty() ? std::string_view() : std::string_view(*labels.begin());
}

}  // namespace

bool NodeScanOut::make_keys() {
  // This catches a missing or extra name but not a swapped one; the order still has to be kept by
  // hand.
  static_assert(std::size(kKeyNames) == kKeyCount);
  for (size_t k = 0; k < kKeyCount; ++k) {
    // Interned, so that setting an entry of a copied dict finds its slot by
    // pointer.
    keys_[k] = PyRef(PyUnicode_InternFromString(kKeyNames[k]));
    if (!keys_[k]) return false;
  }
  return true;
}

// Looks the pair up and builds the dict only on a miss. The map keeps the one owned reference, so
// callers must neither release the result nor change it, as later rows copy it.
PyObject* NodeScanOut::shape(std::string_view first_label, PyObject* first, uint64_t schema_version) {
  auto key = std::make_pair(std::string(first_label), schema_version);
  auto found = shapes_.find(key);
  if (found != shapes_.end()) return found->second.get();
  PyRef version(PyLong_FromUnsignedLongLong(schema_version));
  PyRef dict(PyDict_New());
  if (!version || !dict) return nullptr;
  // The entries each row sets hold None until then.
  PyObject* values[kKeyCount] = {Py_None, first, Py_None, Py_None, version.get(), Py_None};
  // All six keys go in now because replacing a value leaves a dict key where it is; every copy
  // thus keeps this order however node_dict sets its entries.
  for (size_t k = 0; k < kKeyCount; ++k) {
    if (PyDict_SetItem(dict.get(), keys_[k].get(), values[k]) != 0) return nullptr;
  }
  return shapes_.emplace(std::move(key), std::move(dict)).first->second.get();
}

// Groups are recognised by the address of their columns, so these must stay in place for the whole
// conversion. The entry is stored only once complete, so a failure leaves no half-made group
// behind.
NodeScanOut::GroupOut* NodeScanOut::group(const storage::DecodedNodeColumns& columns) {
  auto found = groups_.find(&columns);
  if (found != groups_.end()) return &found->second;
  GroupOut out;
  out.column_names.reserve(columns.properties.size());
  for (const storage::PropertyColumn& column : columns.properties) {
    out.column_names.emplace_back(values_.name(column.name));
    if (!out.column_names.back()) return nullptr;
  }
  out.label_sets.reserve(columns.label_sets.size());
  for (const std::set<std::string>& labels : columns.label_sets) {
    LabelSetOut& set = out.label_sets.emplace_back();
    set.labels = PyRef(record_labels(labels));
    set.first = PyRef(values_.name(first_label_of(labels)));
    if (!set.labels || !set.first) return nullptr;
  }
  return &groups_.emplace(&columns, std::move(out)).first->second;
}

PyObject* NodeScanOut::node_dict(PyObject* shape, const core::NodeId& id, PyRef labels, uint64_t lsn,
                                 PyRef properties) {
  PyRef dict(PyDict_Copy(shape));
  PyRef id_text(node_id_to_py(id));
  PyRef lsn_value(PyLong_FromUnsignedLongLong(lsn));
  if (!dict || !id_text || !labels || !lsn_value || !properties) return nullptr;
  // "label" and "schema_version" are not set here: they come with the copied shape, which must
  // match the row.
  if (PyDict_SetItem(dict.get(), keys_[kId].get(), id_text.get()) != 0 ||
      PyDict_SetItem(dict.get(), keys_[kLabels].get(), labels.get()) != 0 ||
      PyDict_SetItem(dict.get(), keys_[kLsn].get(), lsn_value.get()) != 0 ||
      PyDict_SetItem(dict.get(), keys_[kProperties].get(), properties.get()) != 0) {
    return nullptr;
  }
  return dict.release();
}

// Scalars are kept as raw 64-bit patterns that only the kind makes sense of. The double 1.5 is
// stored as 0x3FF8000000000000, and a plain conversion would give 4609434218613702656 instead.
// Absent and null rows must be sorted out before the call.
PyObject* NodeScanOut::column_value(const storage::PropertyColumn& column, size_t row) {
  switch (column.kind) {
    case Kind::kBool:
      return PyBool_FromLong(column.scalars[row] != 0 ? 1 : 0);
    case Kind::kI64:
      return PyLong_FromLongLong(static_cast<int64_t>(column.scalars[row]));
    case Kind::kF64:
      return PyFloat_FromDouble(std::bit_cast<double>(column.scalars[row]));
    case Kind::kStr:
      return text_to_py(column.texts[row]);
    default:  // any other kind, or several, kept as whole values
      return values_.property_value(column.values[row]);
  }
}

PyObject* NodeScanOut::column_properties(const storage::DecodedNodeColumns& columns, size_t row,
                                         const GroupOut& group) {
  PyRef properties(PyDict_New());
  if (!properties) return nullptr;
  for (size_t k = 0; k < columns.properties.size(); ++k) {
    const storage::PropertyColumn& column = columns.properties[k];
    const uint8_t state = column.state[row];
    // An absent property gets no key at all, while a stored null gets the key with None, so the
    // caller can tell the two apart.
    if (state == storage::PropertyColumn::kAbsent) continue;
    PyRef value(state == storage::PropertyColumn::kStoredNull ? Py_NewRef(Py_None) : column_value(column, row));
    if (!value || PyDict_SetItem(properties.get(), group.column_names[k].get(), value.get()) != 0) return nullptr;
  }
  return properties.release();
}

PyObject* NodeScanOut::column_row(const storage::DecodedNodeColumns& columns, size_t row, GroupOut& group) {
  // The same index serves columns.label_sets and group.label_sets, since group() fills its vector
  // in the order of the columns.
  LabelSetOut& set = group.label_sets[columns.label_set[row]];
  const uint64_t schema_version = columns.schema_versions[row];
  // The shape is looked up again only when the version changes: rows with versions 3, 3, 4 need
  // two lookups. The null test is needed because schema_version starts at 0, which a row may
  // really have.
  if (set.shape == nullptr || set.schema_version != schema_version) {
    set.shape = shape(first_label_of(columns.label_sets[columns.label_set[row]]), set.first.get(), schema_version);
    if (set.shape == nullptr) return nullptr;
    set.schema_version = schema_version;
  }
  // A list of its own per row: the caller may change it.
  PyRef labels(PyList_GetSlice(set.labels.get(), 0, PY_SSIZE_T_MAX));
  return node_dict(set.shape, columns.ids[row], std::move(labels), columns.lsns[row],
                   PyRef(column_properties(columns, row, group)));
}

// Names follow the set's order, so the first one equals the "label" entry. If a name fails midway,
// the list is released with its remaining slots still null, which a list allows.
PyObject* NodeScanOut::record_labels(const std::set<std::string>& labels) {
  PyRef list(PyList_New(static_cast<Py_ssize_t>(labels.size())));
  if (!list) return nullptr;
  Py_ssize_t at = 0;
  for (const std::string& label : labels) {
    PyObject* name = values_.name(label);
    if (name == nullptr) return nullptr;
    PyList_SetItem(list.get(), at++, name);  // steals `name`
  }
  return list.release();
}

PyObject* NodeScanOut::record_row(const storage::NodeRecord& record) {
  const std::string_view first_label = first_label_of(record.labels);
  // Only the last shape is remembered, so alternating labels go back to the map each time. A null
  // shape forces the lookup whatever the other two fields say.
  if (record_shape_ == nullptr || record_schema_version_ != record.schema_version ||
      record_first_label_ != first_label) {
    PyRef first(values_.name(first_label));
    record_shape_ = first ? shape(first_label, first.get(), record.schema_version) : nullptr;
    if (record_shape_ == nullptr) return nullptr;
    // Assigning the view copies the text, so the comparison for the next row does not depend on
    // this record.
    record_first_label_ = first_label;
    record_schema_version_ = record.schema_version;
  }
  return node_dict(record_shape_, record.id, PyRef(record_labels(record.labels)), record.lsn,
                   PyRef(values_.properties_dict(record.properties)));
}

PyObject* NodeScanOut::list(const storage::NodeScanRows& rows) {
  CollectorPause pause;
  if (!make_keys()) return nullptr;
  PyRef list(PyList_New(static_cast<Py_ssize_t>(rows.nodes.size())));
  if (!list) return nullptr;
  // Rows of one group mostly come together, so the last group's entry is
  // kept at hand.
  const storage::DecodedNodeColumns* last_columns = nullptr;
  GroupOut* last_group = nullptr;
  for (size_t i = 0; i < rows.nodes.size(); ++i) {
    const storage::NodeScanRows::Ref& ref = rows.nodes[i];
    PyObject* item = nullptr;
    if (ref.record != nullptr) {
      item = record_row(*ref.record);
    } else {
      if (ref.columns != last_columns) {
        // The pointer stays good while other groups are added, and last_columns changes only after
        // success, so the two always belong together.
        last_group = group(*ref.columns);
        if (last_group == nullptr) return nullptr;
        last_columns = ref.columns;
      }
      item = column_row(*ref.columns, ref.row, *last_group);
    }
    if (item == nullptr) return nullptr;
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);  // steals `item`
  }
  return list.release();
}

}  // namespace velkor::python
