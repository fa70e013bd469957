#include "python/value_in.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/stack_room.h"
#include "python/arg_convert.h"
#include "python/call_frame.h"
#include "python/py_ref.h"
#include "query/parser/expr.h"

namespace velkor::python {
namespace {

// Days from 1970-01-01 to a proleptic Gregorian date.
int64_t days_from_civil(int64_t year, int64_t month, int64_t day) {
  year -= month <= 2 ? 1 : 0;
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t year_of_era = year - era * 400;
  const int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + day_of_era - 719468;
}

// Clears the pending exception when it is an ordinary error (an Exception),
// which only tells that a test did not apply; true when it did. A
// KeyboardInterrupt (or another BaseException) stays set for the caller to
// pass on: the Python code a test runs (an import, a user's __index__) is
// where a pending Ctrl-C is raised, and dropping it would lose it.
bool clear_ordinary_error() {
  if (!PyErr_ExceptionMatches(PyExc_Exception)) return false;
  PyErr_Clear();
  return true;
}

// An integer attribute; false (error cleared) when absent or not an int.
bool int_attribute(PyObject* object, const char* name, int64_t& out) {
  PyRef value(PyObject_GetAttrString(object, name));
  if (!value) return PyErr_Clear(), false;
  long long v = PyLong_AsLongLong(value.get());
  if (v == -1 && PyErr_Occurred()) return PyErr_Clear(), false;
  out = v;
  return true;
}

bool type_text_attribute_is(PyObject* type, const char* name, std::initializer_list<const char*> accepted) {
  PyRef value(PyObject_GetAttrString(type, name));
  if (!value || !PyUnicode_Check(value.get())) return PyErr_Clear(), false;
  const char* utf8 = PyUnicode_AsUTF8AndSize(value.get(), nullptr);
  if (utf8 == nullptr) return PyErr_Clear(), false;
  for (const char* candidate : accepted) {
    if (std::strcmp(utf8, candidate) == 0) return true;
  }
  return false;
}

// Steps shared by both conversions: None, bool (and NumPy's), int, float,
// str, bytes. Returns true when one of them decided; an empty `out` then
// means the decision is an error, which is set.
template <class Value>
bool convert_scalar(PyObject* object, std::optional<Value>& out) {
  if (object == Py_None) return out = Value{}, true;
  if (PyBool_Check(object)) return out = Value{object == Py_True}, true;
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(object));
  if (type_text_attribute_is(type, "__module__", {"numpy"}) &&
      type_text_attribute_is(type, "__name__", {"bool_", "bool"})) {
    PyRef result(PyObject_CallMethod(object, "__bool__", nullptr));
    if (result && PyBool_Check(result.get())) return out = Value{result.get() == Py_True}, true;
    PyErr_Clear();
  }
  if (PyIndex_Check(object)) {
    PyRef index(PyNumber_Index(object));
    if (index) {
      int overflow = 0;
      long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
      if (overflow == 0 && !(v == -1 && PyErr_Occurred())) return out = Value{int64_t{v}}, true;
    }
    if (PyErr_Occurred() != nullptr && !clear_ordinary_error()) return true;  // error set
  }
  if (!PyUnicode_Check(object)) {
    double v = PyFloat_AsDouble(object);
    if (!(v == -1.0 && PyErr_Occurred())) return out = Value{v}, true;
    if (!clear_ordinary_error()) return true;  // error set
  } else {
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(object, &size);
    if (utf8 != nullptr) return out = Value{std::string(utf8, static_cast<size_t>(size))}, true;
    PyErr_Clear();
  }
  if (PyBytes_Check(object)) {
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(object, &data, &size) != 0) return true;  // error set; no later test
    const auto* bytes = reinterpret_cast<const uint8_t*>(data);
    return out = Value{core::Bytes{{bytes, bytes + size}}}, true;
  }
  return false;
}

// Fast paths for the exact built-in types, with the results of the ordered
// tests above.
template <class Value>
bool convert_exact(PyObject* object, std::optional<Value>& out) {
  if (PyUnicode_CheckExact(object)) {
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(object, &size);
    if (utf8 == nullptr) return PyErr_Clear(), false;
    return out = Value{std::string(utf8, static_cast<size_t>(size))}, true;
  }
  if (PyLong_CheckExact(object)) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(object, &overflow);
    if (overflow != 0) return false;
    return out = Value{int64_t{v}}, true;
  }
  if (PyFloat_CheckExact(object)) return out = Value{PyFloat_AsDouble(object)}, true;
  return false;
}

std::optional<std::vector<float>> floats_from_sequence(PyObject* object) {
  std::vector<float> values;
  Py_ssize_t length = PySequence_Size(object);
  if (length > 0) values.reserve(static_cast<size_t>(length));
  if (length < 0 && !clear_ordinary_error()) return std::nullopt;
  PyRef iterator(PyObject_GetIter(object));
  if (!iterator) return std::nullopt;
  while (PyRef item{PyIter_Next(iterator.get())}) {
    double v = PyFloat_AsDouble(item.get());
    if (v == -1.0 && PyErr_Occurred()) return std::nullopt;
    values.push_back(static_cast<float>(v));
  }
  if (PyErr_Occurred()) return std::nullopt;
  return values;
}

// A str reaches here only when it cannot be UTF-8 text: say which
// character stops it, so the caller can find it in their data.
std::string lone_surrogate_detail(PyObject* object) {
  if (!PyUnicode_Check(object)) return "";
  const Py_ssize_t length = PyUnicode_GetLength(object);
  for (Py_ssize_t i = 0; i < length; ++i) {
    const Py_UCS4 c = PyUnicode_ReadChar(object, i);
    if (c >= 0xD800 && c <= 0xDFFF) {
      char detail[80];
      std::snprintf(detail, sizeof detail, " (lone surrogate U+%04X at index %zd is not UTF-8 text)",
                    static_cast<unsigned>(c), i);
      return detail;
    }
  }
  return "";
}

void unsupported(const char* prefix, PyObject* object) {
  std::string text = std::string(prefix) + type_name(object) + lone_surrogate_detail(object);
  PyErr_SetString(PyExc_ValueError, text.c_str());
}

// Walks a dict in its own order, converting each value with `convert`.
template <class Map, class Convert>
bool walk_dict(PyObject* dict, std::initializer_list<const char*> skip, Map& out, Convert convert) {
  const Py_ssize_t size_at_start = PyDict_Size(dict);
  Py_ssize_t position = 0;
  Py_ssize_t seen = 0;
  while (true) {
    if (PyDict_Size(dict) != size_at_start) {
      PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
      return false;
    }
    PyObject* borrowed_key = nullptr;
    PyObject* borrowed_value = nullptr;
    if (!PyDict_Next(dict, &position, &borrowed_key, &borrowed_value)) return true;
    if (++seen > size_at_start) {
      PyErr_SetString(PyExc_RuntimeError, "dictionary keys changed during iteration");
      return false;
    }
    // Hooks of the value may change the dict: hold both while converting.
    PyRef key = PyRef::borrow(borrowed_key);
    PyRef value = PyRef::borrow(borrowed_value);
    auto name = text_from_py(key.get());
    if (!name) return false;
    bool skipped = false;
    for (const char* s : skip) skipped = skipped || *name == s;
    if (skipped) continue;
    auto converted = convert(value.get());
    if (!converted) return false;
    out.insert_or_assign(std::move(*name), std::move(*converted));
  }
}

std::optional<core::DateTime> aware_datetime(PyObject* object) {
  PyRef offset(PyObject_CallMethod(object, "utcoffset", nullptr));
  if (!offset || offset.get() == Py_None) return PyErr_Clear(), std::nullopt;
  int64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, micro = 0;
  int64_t off_days = 0, off_seconds = 0, off_micros = 0;
  if (!int_attribute(object, "year", year) || !int_attribute(object, "month", month) ||
      !int_attribute(object, "day", day) || !int_attribute(object, "hour", hour) ||
      !int_attribute(object, "minute", minute) || !int_attribute(object, "second", second) ||
      !int_attribute(object, "microsecond", micro) || !int_attribute(offset.get(), "days", off_days) ||
      !int_attribute(offset.get(), "seconds", off_seconds) ||
      !int_attribute(offset.get(), "microseconds", off_micros)) {
    return std::nullopt;
  }
  int64_t local = (days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second) * 1000000 + micro;
  int64_t shift = (off_days * 86400 + off_seconds) * 1000000 + off_micros;
  return core::DateTime{local - shift};
}

// Date and date-time tests of the parameter conversion; true when one
// decided, with an empty `out` when that is an error (set).
bool convert_temporal(PyObject* object, std::optional<core::RuntimeValue>& out) {
  // The first conversion that gets here imports the module: Python code.
  PyRef module(PyImport_ImportModule("datetime"));
  if (!module) return !clear_ordinary_error();  // true: error set
  PyRef datetime_type(PyObject_GetAttrString(module.get(), "datetime"));
  PyRef date_type(PyObject_GetAttrString(module.get(), "date"));
  if (!datetime_type || !date_type) return PyErr_Clear(), false;
  if (PyObject_IsInstance(object, datetime_type.get()) == 1) {
    PyRef tzinfo(PyObject_GetAttrString(object, "tzinfo"));
    if (tzinfo && tzinfo.get() != Py_None) {
      if (auto instant = aware_datetime(object)) return out = core::RuntimeValue{*instant}, true;
    }
    PyErr_Clear();
  }
  if (PyObject_IsInstance(object, date_type.get()) == 1) {
    int64_t year = 0, month = 0, day = 0;
    if (int_attribute(object, "year", year) && int_attribute(object, "month", month) &&
        int_attribute(object, "day", day)) {
      return out = core::RuntimeValue{core::Date{static_cast<int32_t>(days_from_civil(year, month, day))}}, true;
    }
  }
  PyErr_Clear();
  return false;
}

}  // namespace

std::optional<core::PropertyValue> property_value_from_py(PyObject* object) {
  std::optional<core::PropertyValue> out;
  if (convert_exact(object, out)) return out;
  if (convert_scalar(object, out)) return out;  // empty: the bytes error is set
  if (!PyUnicode_Check(object) && PySequence_Check(object)) {
    if (auto values = floats_from_sequence(object)) return core::PropertyValue{std::move(*values)};
    if (!clear_ordinary_error()) return std::nullopt;  // a Ctrl-C met while iterating
  }
  unsupported("unsupported Python value: ", object);
  return std::nullopt;
}

std::optional<core::PropertyMap> properties_from_dict(PyObject* dict) {
  core::PropertyMap map;
  if (!add_row_properties(dict, {}, map)) return std::nullopt;
  return map;
}

bool add_row_properties(PyObject* dict, std::initializer_list<const char*> skip, core::PropertyMap& out) {
  return walk_dict(dict, skip, out, property_value_from_py);
}

namespace {

// The lists and dicts a parameter conversion is inside, outermost first: a
// container met again among them contains itself, and a path deeper than the
// parser's nesting limit is refused before it can exhaust the stack.
using OpenContainers = std::vector<PyObject*>;

// Stack kept free below a parameter's nested conversion: hooks it may call
// run Python code.
constexpr size_t kParameterStackReserve = 64 * 1024;

std::optional<core::RuntimeMap> params_within(PyObject* dict, OpenContainers& open);

bool enter_container(PyObject* object, OpenContainers& open) {
  if (std::find(open.begin(), open.end(), object) != open.end()) {
    PyErr_SetString(PyExc_ValueError, "Cypher parameter contains itself (a list or dict that holds itself)");
    return false;
  }
  // The engine copies and frees such a value by recursion too; all of it
  // must fit in what the thread's stack has left.
  if (core::stack_room_below(kParameterStackReserve)) {
    PyErr_SetString(PyExc_ValueError,
                    "Cypher parameter is nested too deeply for this thread's stack (the thread's stack size is the limit)");
    return false;
  }
  if (open.size() >= query::kMaxNesting) {
    const std::string text = "Cypher parameter is nested more than " + std::to_string(query::kMaxNesting) +
                             " levels deep";
    PyErr_SetString(PyExc_ValueError, text.c_str());
    return false;
  }
  open.push_back(object);
  return true;
}

std::optional<core::RuntimeValue> runtime_value_within(PyObject* object, OpenContainers& open) {
  std::optional<core::RuntimeValue> out;
  if (convert_exact(object, out)) return out;
  if (convert_scalar(object, out)) return out;
  if (PyList_Check(object)) {
    if (!enter_container(object, open)) return std::nullopt;
    core::RuntimeList list;
    const Py_ssize_t length_at_start = PyList_Size(object);
    list.reserve(static_cast<size_t>(length_at_start));
    for (Py_ssize_t i = 0; i < std::min(length_at_start, PyList_Size(object)); ++i) {
      PyRef item = PyRef::borrow(PyList_GetItem(object, i));
      if (!item) return std::nullopt;
      auto converted = runtime_value_within(item.get(), open);
      if (!converted) return std::nullopt;
      list.push_back(std::move(*converted));
    }
    open.pop_back();
    return core::RuntimeValue{std::move(list)};
  }
  if (PyDict_Check(object)) {
    auto map = params_within(object, open);
    if (!map) return std::nullopt;
    return core::RuntimeValue{std::move(*map)};
  }
  // Tested after the containers, which are never dates: a statement whose
  // parameters hold no date imports nothing.
  if (convert_temporal(object, out)) return out;
  unsupported("unsupported Python value for Cypher parameter: ", object);
  return std::nullopt;
}

std::optional<core::RuntimeMap> params_within(PyObject* dict, OpenContainers& open) {
  if (!enter_container(dict, open)) return std::nullopt;
  core::RuntimeMap map;
  auto convert = [&open](PyObject* value) { return runtime_value_within(value, open); };
  if (!walk_dict(dict, {}, map, convert)) return std::nullopt;
  open.pop_back();
  return map;
}

}  // namespace

std::optional<core::RuntimeValue> runtime_value_from_py(PyObject* object) {
  OpenContainers open;
  return runtime_value_within(object, open);
}

std::optional<core::RuntimeMap> params_from_dict(PyObject* dict) {
  OpenContainers open;
  return params_within(dict, open);
}

}  // namespace velkor::python
