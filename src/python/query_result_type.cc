/*
 * Defines the Python class that owns the rows of a query result and turns them into Python objects
 * on request. make_query_result moves the data to the heap and ties it to a new instance, whose
 * deallocator deletes it; in between, the members reach it through data_of and only read it. Cells
 * lie either row by row or packed by column, and pack_cells switches from the first to the second,
 * so it has to run before the data is handed over. The two cell readers hide the layout from the
 * rest and must agree on every value.
 */
#include "python/query_result_type.h"

#include <cstdio>
#include <optional>
#include <string_view>

#include "core/utf8.h"
#include "python/call_frame.h"
#include "python/collector_pause.h"
#include "python/py_ref.h"
#include "python/value_out.h"

namespace velkor::python {
namespace {

// PyObject_HEAD must come first, since the same address is used as a PyObject and as this struct.
// The data sits behind a pointer because Python allocates the memory and runs no C++ constructor
// in it.
struct QueryResultObject {
  PyObject_HEAD
  QueryResultData* data;  // owned; null only while the object is built or torn down
};

// Checks neither the type nor the pointer: self must be a QueryResult whose data is already set.
QueryResultData& data_of(PyObject* self) { return *reinterpret_cast<QueryResultObject*>(self)->data; }

// Results at least this long are packed when they can be.
constexpr size_t kPackedRows = size_t{1} << 12;

// The column names as str objects, made once for all the rows' dicts.
bool column_keys(const QueryResultData& data, std::vector<PyRef>& keys) {
  // On success keys[c] belongs to columns[c]. On failure Python's exception is set and keys is
  // incomplete, so callers must give up.
  keys.clear();
  for (const std::string& column : data.columns) {
    keys.emplace_back(PyUnicode_FromStringAndSize(column.data(), static_cast<Py_ssize_t>(column.size())));
    if (!keys.back()) return false;
  }
  return true;
}

// The row dict of `row`: keys are the column names in column order.
PyObject* row_to_dict(ValueConverter& converter, const QueryResultData& data, const std::vector<PyRef>& keys,
                      size_t row) {
  PyRef dict(PyDict_New());
  if (!dict) return nullptr;
  for (size_t c = 0; c < data.columns.size(); ++c) {
    PyRef value(cell_object(converter, data, row, c));
    // PyDict_SetItem takes its own references, so value still releases the one made here. If two
    // columns had the same name, the later value would replace the earlier one in its place.
    if (!value || PyDict_SetItem(dict.get(), keys[c].get(), value.get()) != 0) return nullptr;
  }
  return dict.release();
}

// A column name as the repr shows it: in double quotes, with backslash,
// quote and control escapes, and \u{..} for other unprintable characters.
void append_quoted(std::string& out, const std::string& name) {
  out += '"';
  size_t pos = 0;
  while (pos < name.size()) {
    size_t start = pos;
    std::optional<core::Utf8Char> decoded = core::decode_utf8_char(name, pos);
    if (!decoded) {  // names come from Python str, so this does not happen; show the byte
      char buffer[16];
      std::snprintf(buffer, sizeof buffer, "\\u{%x}", static_cast<unsigned char>(name[start]));
      out += buffer;
      // Moving on by one byte keeps the loop going when nothing could be decoded.
      pos = start + 1;
      continue;
    }
    char32_t ch = decoded->code_point;
    pos += decoded->length;
    // These continue statements belong to the while loop: an escaped character skips the tests
    // below, and pos is already past it.
    switch (ch) {
      case '\\': out += "\\\\"; continue;
      case '"': out += "\\\""; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    bool printable = ch >= 0x20 && ch != 0x7f && !(ch >= 0x80 && ch < 0xa0);
    // Combining marks (the main blocks) are escaped too.
    bool combining = (ch >= 0x300 && ch <= 0x36f) || (ch >= 0x1ab0 && ch <= 0x1aff) ||
                     (ch >= 0x1dc0 && ch <= 0x1dff) || (ch >= 0x20d0 && ch <= 0x20ff) ||
                     (ch >= 0xfe20 && ch <= 0xfe2f);
    if (printable && !combining) {
      out.append(name, start, pos - start);
    } else {
      char buffer[16];
      std::snprintf(buffer, sizeof buffer, "\\u{%x}", static_cast<unsigned>(ch));
      out += buffer;
    }
  }
  out += '"';
}

}  // namespace

const core::RuntimeValue& QueryResultData::cell(size_t row, size_t column, core::RuntimeValue& scratch) const {
  // With three columns, row 2 and column 1 give index 2 * 3 + 1 = 7. This reference points into
  // cells, whereas a packed value lives in scratch and is overwritten by the next call with the
  // same scratch.
  if (!is_packed()) return cells[row * columns.size() + column];
  scratch = packed[column].value(row);
  return scratch;
}

void pack_cells(QueryResultData& data) {
  // 4095 rows stay as cells and 4096 may be packed.
  if (data.row_count < kPackedRows || data.is_packed()) return;
  auto packed = query::pack_cells(data.cells, data.row_count, data.columns.size());
  // Without a packed form the data is left as it was, and the readers go on using cells.
  if (!packed) return;
  data.packed = std::move(*packed);
  // Freed, not only emptied: assigning {} would keep the capacity.
  std::vector<core::RuntimeValue>().swap(data.cells);
}

PyObject* cell_object(ValueConverter& converter, const QueryResultData& data, size_t row, size_t column) {
  if (!data.is_packed()) return converter.runtime_value(data.cells[row * data.columns.size() + column]);
  using Kind = core::RuntimeValue::Kind;
  const query::PackedColumn& packed = data.packed[column];
  // Tested before the kind, so that a null is never read as a number or text.
  if (packed.is_null(row)) Py_RETURN_NONE;
  if (packed.kind == Kind::kInteger) return PyLong_FromLongLong(packed.integers[row]);
  if (packed.kind == Kind::kFloat) return PyFloat_FromDouble(packed.floats[row]);
  // Whatever is neither integer nor float is taken as text; another packed kind would need its own
  // branch above.
  return text_to_py(packed.text_at(row));
}

namespace {

void query_result_dealloc(PyObject* self) {
  // Read before the memory goes, because self cannot be used after free_object. An instance of a
  // heap type holds a reference to its type, which is released last since the type supplies the
  // free function.
  PyTypeObject* type = Py_TYPE(self);
  delete std::exchange(reinterpret_cast<QueryResultObject*>(self)->data, nullptr);
  auto free_object = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_object(self);
  Py_DECREF(type);
}

PyObject* query_result_columns(PyObject* self, void*) {
  return guarded([&] { return names_to_list(data_of(self).columns); });
}

PyObject* query_result_rows(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    const QueryResultData& data = data_of(self);
    ValueConverter converter;
    std::vector<PyRef> keys;
    if (!column_keys(data, keys)) return nullptr;
    // The row dicts hold no cycles: a collection every few hundred of them
    // would walk all the earlier ones again.
    CollectorPause pause;
    // The slots start out null, and a list released halfway through an error copes with the
    // unfilled ones.
    PyRef list(PyList_New(static_cast<Py_ssize_t>(data.row_count)));
    if (!list) return nullptr;
    for (size_t r = 0; r < data.row_count; ++r) {
      PyObject* dict = row_to_dict(converter, data, keys, r);
      if (dict == nullptr) return nullptr;
      // Steals the reference to dict, so it must not be released here as well.
      PyList_SetItem(list.get(), static_cast<Py_ssize_t>(r), dict);
    }
    return list.release();
  });
}

PyObject* query_result_first(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    const QueryResultData& data = data_of(self);
    if (data.row_count == 0) Py_RETURN_NONE;
    ValueConverter converter;
    std::vector<PyRef> keys;
    if (!column_keys(data, keys)) return nullptr;
    return row_to_dict(converter, data, keys, 0);
  });
}

// Uses row_count, which holds in both layouts, where the size of cells would be 0 once packed.
// Python also takes truth from it: a result without rows is false.
Py_ssize_t query_result_length(PyObject* self) { return static_cast<Py_ssize_t>(data_of(self).row_count); }

PyObject* query_result_repr(PyObject* self) {
  return guarded([&] {
    const QueryResultData& data = data_of(self);
    // Only names and the row count are shown, so the cost does not grow with the rows. Two rows
    // with columns n and a"b give QueryResult(rows=2, columns=["n", "a\"b"]).
    std::string text = "QueryResult(rows=" + std::to_string(data.row_count) + ", columns=[";
    for (size_t c = 0; c < data.columns.size(); ++c) {
      if (c > 0) text += ", ";
      append_quoted(text, data.columns[c]);
    }
    text += "])";
    return text_to_py(text);
  });
}

// The type keeps pointers to these entries, so the table must last as long as the type. Python
// takes the part of each text before the "--" line as the signature, and the null entry ends the
// table.
PyMethodDef query_result_methods[] = {
    {"rows", query_result_rows, METH_NOARGS,
     "rows($self)\n--\n\n"
     "Materialise the result as a list of dicts, one per row, keyed by the\n"
     "column names in column order. Values follow the value mapping of the\n"
     "package (nodes and relationships as dicts, dates as datetime.date,\n"
     "date-times as UTC datetime.datetime, ...); a column the row does not\n"
     "bind gives None."},
    {"first", query_result_first, METH_NOARGS,
     "first($self)\n--\n\n"
     "First row as `dict[str, Any]` or `None` if the result is empty."},
    {"to_arrow", query_result_to_arrow, METH_NOARGS,
     "to_arrow($self)\n--\n\n"
     "The result as a pyarrow.Table, one column per result column. Column\n"
     "types are those pyarrow.array infers from the Python row values (int64\n"
     "for int, double for float, string for str, ...); a column of only\n"
     "nulls has the null type."},
    {"to_pandas", query_result_to_pandas, METH_NOARGS,
     "to_pandas($self)\n--\n\n"
     "The result as a pandas DataFrame: to_arrow() followed by\n"
     "Table.to_pandas()."},
    {"to_polars", query_result_to_polars, METH_NOARGS,
     "to_polars($self)\n--\n\n"
     "The result as a polars DataFrame: to_arrow() followed by\n"
     "polars.from_arrow(). Needs polars (`pip install 'velkor[polars]'`)."},
    {nullptr, nullptr, 0, nullptr},
};

// The null setter makes columns read-only.
PyGetSetDef query_result_getset[] = {
    {"columns", query_result_columns, nullptr,
     "Column names in the projection order of the first row. Empty\n"
     "when the query returned zero rows (Cypher does not surface a\n"
     "schema independently of the row-set in v0).",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot query_result_slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "The result of a Cypher query: the result rows, exposed to Python as a\n"
                    "list of dicts and as Arrow, pandas and polars data.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(query_result_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(query_result_repr)},
    {Py_tp_methods, query_result_methods},
    {Py_tp_getset, query_result_getset},
    {Py_mp_length, reinterpret_cast<void*>(query_result_length)},
    {0, nullptr},
};

// Disallowing instantiation means Python code cannot create an instance without data, which
// data_of relies on. The collector flag is absent because the struct has no Python object field to
// follow.
PyType_Spec query_result_spec = {
    "velkor.QueryResult",
    static_cast<int>(sizeof(QueryResultObject)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    query_result_slots,
};

}  // namespace

PyObject* query_result_type() {
  static PyObject* type = PyType_FromSpec(&query_result_spec);
  // The static is initialised once, so a failure is kept as well. Later calls then find null with
  // no exception pending and set one, as callers return null straight to Python.
  if (type == nullptr && !PyErr_Occurred()) {
    PyErr_SetString(panic_exception_type(), "failed to create type object for QueryResult");
  }
  return type;
}

PyObject* make_query_result(QueryResultData data) {
  PyObject* type = query_result_type();
  if (type == nullptr) return nullptr;
  // The type cannot be called, so its allocator is used directly. It returns zeroed memory, which
  // leaves data null until it is set below.
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(reinterpret_cast<PyTypeObject*>(type), Py_tp_alloc));
  PyObject* self = alloc(reinterpret_cast<PyTypeObject*>(type), 0);
  if (self == nullptr) return nullptr;
  reinterpret_cast<QueryResultObject*>(self)->data = new QueryResultData(std::move(data));
  return self;
}

// The reference is borrowed from the instance, so the caller must keep self alive while using it.
const QueryResultData& query_result_data(PyObject* self) { return data_of(self); }

}  // namespace velkor::python
