// QueryResult.to_arrow / to_pandas / to_polars. Each column is built
// natively through the Arrow C data interface when its values have one
// scalar kind (arrow_c_data.h), giving exactly the array pyarrow.array
// would infer from the Python values; any other column is converted to a
// Python list and typed by pyarrow.array itself.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "core/stack_room.h"

#include "python/arrow_c_data.h"
#include "python/arrow_import.h"
#include "python/call_frame.h"
#include "python/py_ref.h"
#include "python/query_result_type.h"
#include "python/value_out.h"

namespace velkor::python {
namespace {

constexpr const char* kPolarsMissing =
    "polars is required for QueryResult.to_polars(). Install it with `pip install 'velkor[polars]'`. Original "
    "error: ";

// pyarrow builds and converts nested lists and structs by recursion, about
// 0.8 KiB of stack a level to build the array and 1.8 KiB to make pandas
// objects of it (measured); this is that with margin, and what it needs
// besides.
constexpr size_t kArrowLevelStackBytes = 2560;
constexpr size_t kArrowStackReserve = 128 * 1024;

// The most lists and maps open at once in `value` (a node or relationship
// opens its properties), walked without recursion.
size_t nesting_of(const core::RuntimeValue& value) {
  using Kind = core::RuntimeValue::Kind;
  size_t deepest = 0;
  std::vector<std::pair<const core::RuntimeValue*, size_t>> pending{{&value, 0}};
  while (!pending.empty()) {
    const auto [item, depth] = pending.back();
    pending.pop_back();
    deepest = std::max(deepest, depth);
    auto push_map = [&](const core::RuntimeMap& map) {
      for (const auto& entry : map) pending.emplace_back(&entry.second, depth + 1);
    };
    switch (item->kind()) {
      case Kind::kList:
        for (const auto& element : *item->get_if<core::RuntimeList>()) pending.emplace_back(&element, depth + 1);
        deepest = std::max(deepest, depth + 1);
        break;
      case Kind::kPath:
        for (const auto& element : item->get_if<core::Path>()->elements) pending.emplace_back(&element, depth + 1);
        deepest = std::max(deepest, depth + 1);
        break;
      case Kind::kMap:
        push_map(*item->get_if<core::RuntimeMap>());
        deepest = std::max(deepest, depth + 1);
        break;
      case Kind::kNode:
        push_map(item->get_if<core::NodeValue>()->properties);
        deepest = std::max(deepest, depth + 1);
        break;
      case Kind::kRel:
        push_map(item->get_if<core::RelValue>()->properties);
        deepest = std::max(deepest, depth + 1);
        break;
      default:
        break;
    }
  }
  return deepest;
}

// False with a ValueError set when pyarrow could not take the column's
// nesting on the running thread's stack: its recursion would crash the
// process, so the column is refused before it starts.
bool room_for_arrow(const QueryResultData& data, size_t column) {
  size_t deepest = 0;
  core::RuntimeValue scratch;
  for (size_t r = 0; r < data.row_count; ++r) deepest = std::max(deepest, nesting_of(data.cell(r, column, scratch)));
  if (!core::stack_room_below(kArrowStackReserve + deepest * kArrowLevelStackBytes)) return true;
  const std::string text = "value nested too deeply to convert on this thread's stack (the thread's stack size is "
                           "the limit): column " + data.columns[column] + " nests " + std::to_string(deepest) +
                           " levels";
  PyErr_SetString(PyExc_ValueError, text.c_str());
  return false;
}

// pyarrow.array over the Python values of one column.
PyObject* python_column(PyObject* pyarrow_array, ValueConverter& converter, const QueryResultData& data,
                        size_t column) {
  if (!room_for_arrow(data, column)) return nullptr;
  PyRef values(PyList_New(static_cast<Py_ssize_t>(data.row_count)));
  if (!values) return nullptr;
  for (size_t r = 0; r < data.row_count; ++r) {
    PyObject* item = cell_object(converter, data, r, column);
    if (item == nullptr) return nullptr;
    PyList_SetItem(values.get(), static_cast<Py_ssize_t>(r), item);  // steals `item`
  }
  return PyObject_CallFunctionObjArgs(pyarrow_array, values.get(), nullptr);
}

PyObject* rows_to_arrow_table(PyObject* self) {
  const QueryResultData& data = query_result_data(self);
  PyRef pyarrow = import_pyarrow();
  if (!pyarrow) return nullptr;
  PyRef pyarrow_array(PyObject_GetAttrString(pyarrow.get(), "array"));
  PyRef table_type(PyObject_GetAttrString(pyarrow.get(), "Table"));
  if (!pyarrow_array || !table_type) return nullptr;
  PyRef arrays(PyList_New(0));
  if (!arrays) return nullptr;
  ValueConverter converter;
  for (size_t c = 0; c < data.columns.size(); ++c) {
    core::RuntimeValue scratch;
    PyObject* array =
        native_arrow_column(pyarrow.get(), data.row_count,
                            [&](size_t r) -> const core::RuntimeValue& { return data.cell(r, c, scratch); });
    if (array == nullptr) {
      if (PyErr_Occurred()) return nullptr;
      array = python_column(pyarrow_array.get(), converter, data, c);
    }
    if (!append_item(arrays.get(), array)) return nullptr;
  }
  PyRef names(names_to_list(data.columns));
  PyRef from_arrays(PyObject_GetAttrString(table_type.get(), "from_arrays"));
  if (!names || !from_arrays) return nullptr;
  return PyObject_CallFunctionObjArgs(from_arrays.get(), arrays.get(), names.get(), nullptr);
}

}  // namespace

PyObject* query_result_to_arrow(PyObject* self, PyObject*) {
  return guarded([&] { return rows_to_arrow_table(self); });
}

PyObject* query_result_to_pandas(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    PyRef table(rows_to_arrow_table(self));
    if (!table) return nullptr;
    return PyObject_CallMethod(table.get(), "to_pandas", nullptr);
  });
}

PyObject* query_result_to_polars(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    PyRef polars = import_or_explain("polars", kPolarsMissing);
    if (!polars) return nullptr;
    PyRef table(rows_to_arrow_table(self));
    if (!table) return nullptr;
    return PyObject_CallMethod(polars.get(), "from_arrow", "(O)", table.get());
  });
}

}  // namespace velkor::python
