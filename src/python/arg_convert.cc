/*
 * Converts Python call arguments to C++ values. On failure a conversion returns nullopt or false
 * with a Python exception set, which the caller must let propagate or clear. The functions taking
 * an argument name raise the plain error first and then call wrap_argument_error, so that call
 * runs with an exception pending. The caller must hold the GIL throughout.
 */
#include "python/arg_convert.h"

#include <initializer_list>
#include <string_view>

#include "python/call_frame.h"
#include "python/py_ref.h"

namespace velkor::python {

// Only sets the exception; the caller still has to return its own failure value.
void refuse_type(PyObject* object, const char* target) {
  std::string text = "'" + type_name(object) + "' object cannot be converted to '" + target + "'";
  PyErr_SetString(PyExc_TypeError, text.c_str());
}

std::optional<std::string> text_from_py(PyObject* object) {
  if (!PyUnicode_Check(object)) {
    refuse_type(object, "PyString");
    return std::nullopt;
  }
  Py_ssize_t size = 0;
  // The buffer belongs to the string object, so it is copied before the caller can release that
  // object. Using the size keeps embedded NULs; a lone surrogate cannot be encoded and fails here.
  const char* utf8 = PyUnicode_AsUTF8AndSize(object, &size);
  if (utf8 == nullptr) return std::nullopt;  // the interpreter's encoding error
  return std::string(utf8, static_cast<size_t>(size));
}

std::optional<std::string> text_argument(PyObject* object, const char* name) {
  auto text = text_from_py(object);
  if (!text) wrap_argument_error(name);
  return text;
}

std::optional<uint64_t> uint64_argument(PyObject* object, const char* name) {
  // Takes whatever offers __index__, so True becomes 1, while a float is refused.
  PyRef index(PyNumber_Index(object));
  if (!index) {
    wrap_argument_error(name);
    return std::nullopt;
  }
  unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
  // The error marker is also the valid value 2^64 - 1, so only a pending exception tells them
  // apart; -1 and 2^64 both raise.
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    wrap_argument_error(name);
    return std::nullopt;
  }
  return static_cast<uint64_t>(value);
}

namespace {

// A failed lookup counts as "no" and its error is cleared, leaving the caller free to raise its
// own.
bool type_attribute_is(PyObject* type, const char* attribute, std::initializer_list<const char*> accepted) {
  PyRef value(PyObject_GetAttrString(type, attribute));
  if (!value || !PyUnicode_Check(value.get())) return PyErr_Clear(), false;
  const char* utf8 = PyUnicode_AsUTF8AndSize(value.get(), nullptr);
  if (utf8 == nullptr) return PyErr_Clear(), false;
  for (const char* candidate : accepted) {
    if (std::string_view(utf8) == candidate) return true;
  }
  return false;
}

}  // namespace

std::optional<bool> bool_argument(PyObject* object, const char* name) {
  // No truth testing: the integer 1 is refused below.
  if (PyBool_Check(object)) return object == Py_True;
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(object));
  // NumPy is never imported; its boolean scalar is known by module and name.
  if (type_attribute_is(type, "__module__", {"numpy"}) && type_attribute_is(type, "__name__", {"bool_", "bool"})) {
    PyRef result(PyObject_CallMethod(object, "__bool__", nullptr));
    if (result && PyBool_Check(result.get())) return result.get() == Py_True;
    // An exception from __bool__ itself is kept; a result that is not a bool falls through to the
    // type refusal.
    if (!result) {
      wrap_argument_error(name);
      return std::nullopt;
    }
  }
  refuse_type(object, "PyBool");
  wrap_argument_error(name);
  return std::nullopt;
}

// Checks the container only, not its keys or values; dict subclasses pass.
bool dict_argument(PyObject* object, const char* name) {
  if (PyDict_Check(object)) return true;
  refuse_type(object, "PyDict");
  wrap_argument_error(name);
  return false;
}

bool list_argument(PyObject* object, const char* name) {
  if (PyList_Check(object)) return true;
  refuse_type(object, "PyList");
  wrap_argument_error(name);
  return false;
}

std::optional<std::vector<std::string>> labels_argument(PyObject* object, const char* name) {
  auto fail = [name]() -> std::optional<std::vector<std::string>> {
    wrap_argument_error(name);
    return std::nullopt;
  };
  // A str is itself a sequence: without this check "Note" would become the labels N, o, t, e.
  if (PyUnicode_Check(object)) {
    PyErr_SetString(PyExc_TypeError, "Can't extract `str` to `Vec`");
    return fail();
  }
  if (!PySequence_Check(object)) {
    refuse_type(object, "Sequence");
    return fail();
  }
  std::vector<std::string> labels;
  Py_ssize_t length = PySequence_Size(object);
  if (length < 0) {
    // Left pending, this error would be mistaken for an iteration failure after the loop.
    PyErr_Clear();  // the length only sizes the list
  } else {
    labels.reserve(static_cast<size_t>(length));
  }
  PyRef iterator(PyObject_GetIter(object));
  if (!iterator) return fail();
  while (PyRef item{PyIter_Next(iterator.get())}) {
    auto text = text_from_py(item.get());
    if (!text) return fail();
    labels.push_back(std::move(*text));
  }
  // PyIter_Next returns null both at the end and on an error; only the latter leaves an exception.
  // An empty sequence gives an empty list, not nullopt.
  if (PyErr_Occurred()) return fail();
  return labels;
}

// Raises ValueError without an argument name, since it is given none to add.
std::optional<core::NodeId> parse_uuid(std::string_view text) {
  auto parsed = core::parse_node_id(text);
  if (parsed.ok()) return parsed.value();
  std::string message = "invalid UUID '" + std::string(text) + "': " + parsed.error().description;
  PyErr_SetString(PyExc_ValueError, message.c_str());
  return std::nullopt;
}

}  // namespace velkor::python
