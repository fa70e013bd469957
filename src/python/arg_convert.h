// File: python/arg_convert.h
//
// Conversions of method arguments by their kind: text, unsigned 64-bit
// integer, dict, label sequence, UUID text. The *_argument forms prefix a
// TypeError with the parameter name ("argument 'label': ..."); text_from_py
// is the bare rule the batch rows use.
//
// The binding's names for Python types in "'{}' object cannot be converted
// to '{}'" are "PyString", "PyDict", "PyList" and "Sequence".
//
// Every function follows CPython's convention: an empty result means a
// Python exception is set. They need the interpreter lock.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/node_id.h"

namespace velkor::python {

// The refusal of an object of the wrong type: TypeError "'<type>' object
// cannot be converted to '<target>'".
void refuse_type(PyObject* object, const char* target);

std::optional<std::string> text_from_py(PyObject* object);
std::optional<std::string> text_argument(PyObject* object, const char* name);
std::optional<uint64_t> uint64_argument(PyObject* object, const char* name);
// A bool, or a NumPy boolean scalar through its __bool__; nothing else
// (not 0, 1 or None).
std::optional<bool> bool_argument(PyObject* object, const char* name);
// True when `object` is a dict (or a subclass).
bool dict_argument(PyObject* object, const char* name);
// True when `object` is a list (or a subclass).
bool list_argument(PyObject* object, const char* name);
// A sequence (not a str) of str items, in iteration order.
std::optional<std::vector<std::string>> labels_argument(PyObject* object, const char* name);

// ValueError "invalid UUID '<text>': <reason>" on failure.
std::optional<core::NodeId> parse_uuid(std::string_view text);

}  // namespace velkor::python
