// File: python/value_in.h
//
// Python objects into the engine's values, before any lock is taken:
//   property_value_from_py / properties_from_dict: write-method properties
//     (None, bool, int, float, str, bytes, and a sequence of numbers as a
//     32-bit float vector; nothing nested);
//   runtime_value_from_py / params_from_dict: statement parameters (also
//     dates, date-times, lists and dicts; never vectors).
//
// The type tests run in a fixed order and the first that converts wins; an
// exception raised by a hook a test calls (__index__, __float__, ...) only
// makes that test fail. An aware datetime becomes the DateTime of the same
// instant in UTC whatever its zone; a naive one becomes the Date it shows.
//
// Errors: ValueError "unsupported Python value: {}" / "unsupported Python
// value for Cypher parameter: {}" (the type name), TypeError for a non-str
// key, RuntimeError when a dict changes size while it is walked, ValueError
// for a parameter that holds itself or nests lists and dicts more than the
// parser's nesting limit (128) deep, or deeper than the thread's stack
// converts. An empty
// result means a Python exception is set; nothing partial is returned.
//
// Thread safety: needs the interpreter lock; hooks may run any Python code.
#pragma once

#include <Python.h>

#include <optional>

#include "core/property_value.h"
#include "core/runtime_value.h"

namespace velkor::python {

std::optional<core::PropertyValue> property_value_from_py(PyObject* object);
// REQUIRES: `dict` is a dict.
std::optional<core::PropertyMap> properties_from_dict(PyObject* dict);

// Adds the entries of `dict` except those named in `skip` to `out`.
// REQUIRES: `dict` is a dict.
bool add_row_properties(PyObject* dict, std::initializer_list<const char*> skip, core::PropertyMap& out);

std::optional<core::RuntimeValue> runtime_value_from_py(PyObject* object);
// REQUIRES: `dict` is a dict.
std::optional<core::RuntimeMap> params_from_dict(PyObject* dict);

}  // namespace velkor::python
