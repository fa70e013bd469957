// scan_label_arrow: a label scan as a pyarrow.Table. The table is first
// asked of the stored columns (label_arrow_scan.h), built while the
// snapshot is read and imported whole through the C data interface. Where
// they give no answer, the scan runs like scan_label's and the table is
// built afterwards, one column at a time: the columns whose inferred type
// the storage side can match are built there as Arrow arrays and imported
// through the C data interface, every other one from a Python list whose
// type pyarrow.array infers.
#include <exception>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "python/arg_convert.h"
#include "python/arrow_import.h"
#include "python/client_object.h"
#include "python/client_state.h"
#include "python/value_out.h"
#include "storage/read/label_arrow_scan.h"
#include "storage/read/node_arrow_export.h"

namespace velkor::python {
namespace {

const ParamSpec kScanLabelArrow{"scan_label_arrow", {"label"}, 1};

// Builds one column as pyarrow.array(values) and appends it to `arrays`;
// `value_of(record)` gives each row's new reference.
template <class ValueOf>
bool add_column(PyObject* pyarrow_array, PyObject* arrays, const std::vector<storage::NodeRecord>& nodes,
                ValueOf value_of) {
  PyRef values(PyList_New(static_cast<Py_ssize_t>(nodes.size())));
  if (!values) return false;
  for (size_t i = 0; i < nodes.size(); ++i) {
    PyObject* item = value_of(nodes[i]);
    if (item == nullptr) return false;
    PyList_SetItem(values.get(), static_cast<Py_ssize_t>(i), item);  // steals `item`
  }
  return append_item(arrays, PyObject_CallFunctionObjArgs(pyarrow_array, values.get(), nullptr));
}

// The native columns of `nodes` as a pyarrow.RecordBatch through the C data
// interface, or null (no exception pending) when they cannot be built; the
// caller then builds every column from Python values.
PyRef native_batch(PyObject* pyarrow, const storage::NodeScanRows& nodes, const std::vector<std::string>& properties,
                   std::vector<bool>& native) {
  if (nodes.nodes.empty()) return PyRef();  // pyarrow types columns of no values as null
  ArrowArray array{};
  ArrowSchema schema{};
  if (!storage::export_node_columns(nodes, properties, native, &array, &schema)) {
    native.clear();
    return PyRef();
  }
  PyRef batch_type(PyObject_GetAttrString(pyarrow, "RecordBatch"));
  PyRef import(batch_type ? PyObject_GetAttrString(batch_type.get(), "_import_from_c") : nullptr);
  PyRef array_address(PyLong_FromVoidPtr(&array));
  PyRef schema_address(PyLong_FromVoidPtr(&schema));
  PyRef batch(import && array_address && schema_address
                  ? PyObject_CallFunctionObjArgs(import.get(), array_address.get(), schema_address.get(), nullptr)
                  : nullptr);
  // The import moves what it takes; whatever it left is still ours.
  if (array.release != nullptr) array.release(&array);
  if (schema.release != nullptr) schema.release(&schema);
  if (!batch) {
    PyErr_Clear();
    native.clear();
  }
  return batch;
}

PyObject* nodes_to_table(const storage::NodeScanRows& scan) {
  const std::vector<std::string> property_names = storage::scan_property_names(scan);
  PyRef pyarrow = import_pyarrow();
  if (!pyarrow) return nullptr;
  PyRef pyarrow_array(PyObject_GetAttrString(pyarrow.get(), "array"));
  PyRef table_type(PyObject_GetAttrString(pyarrow.get(), "Table"));
  if (!pyarrow_array || !table_type) return nullptr;

  std::vector<std::string> names{"id", "label", "labels", "lsn", "schema_version"};
  names.insert(names.end(), property_names.begin(), property_names.end());
  PyRef names_list(names_to_list(names));
  PyRef arrays(PyList_New(0));
  if (!names_list || !arrays) return nullptr;

  std::vector<bool> native;
  PyRef batch = native_batch(pyarrow.get(), scan, property_names, native);
  // The records, built only when some column comes from Python values.
  std::optional<std::vector<storage::NodeRecord>> records;
  Py_ssize_t next_native = 0;
  size_t position = 0;
  // Column `position` from the native batch when it was built there, else
  // from Python values as pyarrow.array infers them.
  auto column = [&](auto value_of) {
    bool from_batch = position < native.size() && native[position];
    ++position;
    if (from_batch) return append_item(arrays.get(), PyObject_CallMethod(batch.get(), "column", "n", next_native++));
    if (!records) {
      records.emplace();
      records->reserve(scan.nodes.size());
      for (size_t i = 0; i < scan.nodes.size(); ++i) records->push_back(scan.record(i));
    }
    return add_column(pyarrow_array.get(), arrays.get(), *records, value_of);
  };

  ValueConverter converter;
  bool built =
      column([](const storage::NodeRecord& n) { return node_id_to_py(n.id); }) &&
      column([](const storage::NodeRecord& n) {
        return text_to_py(n.labels.empty() ? std::string_view() : std::string_view(*n.labels.begin()));
      }) &&
      column([](const storage::NodeRecord& n) { return names_to_list(n.labels); }) &&
      column([](const storage::NodeRecord& n) { return PyLong_FromUnsignedLongLong(n.lsn); }) &&
      column([](const storage::NodeRecord& n) { return PyLong_FromUnsignedLongLong(n.schema_version); });
  for (auto name = property_names.begin(); built && name != property_names.end(); ++name) {
    built = column([&](const storage::NodeRecord& n) -> PyObject* {
      auto found = n.properties.find(*name);
      if (found == n.properties.end()) Py_RETURN_NONE;
      return converter.property_value(found->second);
    });
  }
  if (!built) return nullptr;
  PyRef from_arrays(PyObject_GetAttrString(table_type.get(), "from_arrays"));
  if (!from_arrays) return nullptr;
  return PyObject_CallFunctionObjArgs(from_arrays.get(), arrays.get(), names_list.get(), nullptr);
}

// A table exported by the storage side, released unless imported.
struct StoredTable {
  bool exported = false;
  ArrowArrayStream stream{};

  StoredTable() = default;
  StoredTable(const StoredTable&) = delete;
  StoredTable& operator=(const StoredTable&) = delete;
  ~StoredTable() {
    if (stream.release != nullptr) stream.release(&stream);
  }

  // pyarrow.RecordBatchReader of the stream, read whole into a Table; the
  // import moves what it takes.
  PyObject* to_table(PyObject* pyarrow) {
    PyRef reader_type(PyObject_GetAttrString(pyarrow, "RecordBatchReader"));
    PyRef import(reader_type ? PyObject_GetAttrString(reader_type.get(), "_import_from_c") : nullptr);
    PyRef address(PyLong_FromVoidPtr(&stream));
    if (!import || !address) return nullptr;
    PyRef reader(PyObject_CallFunctionObjArgs(import.get(), address.get(), nullptr));
    if (!reader) return nullptr;
    return PyObject_CallMethod(reader.get(), "read_all", nullptr);
  }
};

// Runs `read(const Snapshot&)` as with_client_snapshot does and imports
// pyarrow, giving both. When pyarrow is not imported yet, the read runs on
// a thread of its own while this thread imports it: a first call would
// otherwise pay the import after the read. The pyarrow module is null
// (an ImportError pending) when the import failed.
template <class Read>
auto read_beside_pyarrow_import(const std::shared_ptr<ClientState>& state, Read& read) {
  using Answer = decltype(with_client_snapshot(state, read));
  if (PyDict_GetItemString(PyImport_GetModuleDict(), "pyarrow") != nullptr) {
    Answer answer = with_client_snapshot(state, read);
    return std::pair<Answer, PyRef>(std::move(answer), import_pyarrow());
  }
  std::shared_ptr<ClientState> keep = state;
  BridgeGate::instance().raise_cancelled();
  std::optional<Answer> answer;
  std::exception_ptr failure;
  std::thread reader;
  try {
    reader = std::thread([&] {
      try {
        answer.emplace(keep->with_committed_snapshot(read));
      } catch (...) {
        failure = std::current_exception();
      }
    });
  } catch (const std::system_error&) {  // no thread to spare: one after the other
    Answer inline_answer = with_client_snapshot(state, read);
    return std::pair<Answer, PyRef>(std::move(inline_answer), import_pyarrow());
  }
  PyRef pyarrow = import_pyarrow();
  {
    GilRelease released;
    reader.join();
  }
  if (failure) std::rethrow_exception(failure);
  return std::pair<Answer, PyRef>(std::move(*answer), std::move(pyarrow));
}

}  // namespace

PyObject* client_scan_label_arrow(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    std::vector<PyObject*> slots;
    if (!extract_arguments(kScanLabelArrow, args, kwargs, slots)) return nullptr;
    auto label = text_argument(slots[0], "label");
    if (!label) return nullptr;
    // The table from the stored columns, or else scan_label_nodes' answer
    // by reference into the read caches, from one snapshot.
    StoredTable stored;
    auto read = [&](const storage::Snapshot& snapshot) {
      stored.exported = storage::export_label_table(snapshot, *label, &stored.stream);
      return stored.exported ? storage::StorageResult<storage::NodeScanRows>(storage::NodeScanRows{})
                             : snapshot.scan_label_rows(*label);
    };
    // A first call in the process imports pyarrow while the store is read.
    auto [nodes, pyarrow] = read_beside_pyarrow_import(client_state(self), read);
    if (!pyarrow) return nullptr;
    if (stored.exported) return stored.to_table(pyarrow.get());
    if (!nodes.ok()) return raise(storage_failure(nodes.error()));
    return nodes_to_table(nodes.value());
  });
}

}  // namespace velkor::python
