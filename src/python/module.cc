// Module initialisation of velkor._lib: registers the module's attributes.
// Nothing of the database runs at import time.
#include <Python.h>

namespace {

constexpr const char* kVersion = "1.2.0";

int module_exec(PyObject* module) {
  return PyModule_AddStringConstant(module, "__version__", kVersion);
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_lib",
    "Embedded property-graph database.",
    0,
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__lib(void) { return PyModuleDef_Init(&module_def); }
