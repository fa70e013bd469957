// File: python/repr_test_support.h
//
// For the tests of the conversions out to Python, which run inside the
// embedded interpreter that value_in_test.cc starts for the test binary:
// results are compared by repr(), which tells True from 1, 1.0 from 1 and
// shows the key order of dicts.
#pragma once

#include <Python.h>

#include <string>

#include "python/py_ref.h"

namespace velkor::python::testing {

inline std::string repr_of(PyObject* object) {
  PyRef text(PyObject_Repr(object));
  return text ? PyUnicode_AsUTF8AndSize(text.get(), nullptr) : "<repr failed>";
}

// repr() of a converted object (a new reference, taken over), or
// "<Class>: <message>" of the exception set when it is null.
inline std::string outcome(PyObject* converted) {
  PyRef owned(converted);
  if (owned) return repr_of(owned.get());
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  PyRef owned_type(type), owned_value(value), owned_traceback(traceback);
  PyRef name(PyObject_GetAttrString(type, "__name__"));
  PyRef text(PyObject_Str(value));
  return std::string(PyUnicode_AsUTF8AndSize(name.get(), nullptr)) + ": " +
         PyUnicode_AsUTF8AndSize(text.get(), nullptr);
}

}  // namespace velkor::python::testing
