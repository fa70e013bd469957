// Module initialisation of velkor._lib: registers Client, QueryResult,
// __version__ and the tests' _count_events. Nothing of the database runs at
// import time.
#include <Python.h>

#include "python/bridge_gate.h"
#include "python/client_object.h"
#include "python/count_events.h"
#include "python/py_ref.h"
#include "python/query_result_type.h"

namespace velkor::python {
namespace {

constexpr const char* kVersion = "1.2.0";

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_lib",
    "Surfaces every public name of velkor's native extension.\n"
    "`python/velkor/__init__.py` re-exports them as `velkor.<name>`.",
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// The module object once created: a process initialises the module once.
PyObject* initialised_module = nullptr;

// Appends `name` to __all__ (created when absent), then sets the attribute.
// Steals `value`.
bool add_name(PyObject* module, const char* name, PyObject* value) {
  PyRef owned(value);
  if (!owned) return false;
  PyRef all(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    all = PyRef(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) != 0) return false;
  }
  if (!PyList_Check(all.get())) {
    PyErr_SetString(PyExc_TypeError, "`__all__` must be a list");
    return false;
  }
  PyRef text(PyUnicode_FromString(name));
  if (!text || PyList_Append(all.get(), text.get()) != 0) return false;
  return PyObject_SetAttrString(module, name, owned.get()) == 0;
}

bool module_init(PyObject* module) {
  PyObject* client = client_type();
  if (client == nullptr || !add_name(module, "Client", PyRef::borrow(client).release())) return false;
  PyObject* result = query_result_type();
  if (result == nullptr || !add_name(module, "QueryResult", PyRef::borrow(result).release())) return false;
  if (!add_count_events(module)) return false;
  return add_name(module, "__version__", PyUnicode_FromString(kVersion));
}

}  // namespace
}  // namespace velkor::python

PyMODINIT_FUNC PyInit__lib(void) {
  using namespace velkor::python;
  if (initialised_module != nullptr) {
    PyErr_SetString(PyExc_ImportError,
                    "velkor._lib may be initialised only once per interpreter process");
    return nullptr;
  }
  PyRef module(PyModule_Create(&module_def));
  if (!module || !module_init(module.get()) || !register_bridge_gate_at_exit()) return nullptr;
  initialised_module = PyRef::borrow(module.get()).release();
  return module.release();
}
