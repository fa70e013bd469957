#include "python/query_result_type.h"

#include "python/call_frame.h"

namespace velkor::python {
namespace {

PyType_Slot query_result_slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "The result of a Cypher query: the result rows, exposed to Python as a\n"
                    "list of dicts and as Arrow, pandas and polars data.")},
    {0, nullptr},
};

PyType_Spec query_result_spec = {
    "velkor.QueryResult",
    static_cast<int>(sizeof(PyObject)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    query_result_slots,
};

}  // namespace

PyObject* query_result_type() {
  static PyObject* type = PyType_FromSpec(&query_result_spec);
  if (type == nullptr && !PyErr_Occurred()) {
    PyErr_SetString(panic_exception_type(), "failed to create type object for QueryResult");
  }
  return type;
}

}  // namespace velkor::python
