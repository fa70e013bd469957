/*
 * Argument handling and error raising shared by the methods. extract_arguments spreads a call's
 * tuple and dict over slots and words its own TypeErrors, while wrap_argument_error rewrites an
 * error raised later, when one slot is converted. Failures found without the interpreter lock
 * travel as a PyFailure and become exceptions in raise. The helpers that produce text for a
 * message clear any error they meet themselves and fall back to "?" or an empty string, so the
 * intended exception is the one raised.
 */
#include "python/call_frame.h"

#include <cstring>

#include "python/py_ref.h"

namespace velkor::python {
namespace {

std::string full_name(const ParamSpec& spec) { return std::string("Client.") + spec.method + "()"; }

const char* was_were(size_t n) { return n == 1 ? "was" : "were"; }

// Joins names as CPython does: 'a' for one, 'a' and 'b' for two, 'a', 'b', and 'c' for three.
std::string quoted_list(const std::vector<const char*>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
    out += "'";
    out += names[i];
    out += "'";
  }
  return out;
}

// Always returns false, so the caller can return its result directly. With 1 required of 3
// parameters and 4 given, the text reads "takes from 1 to 3 positional arguments but 4 were
// given".
bool too_many_positional(const ParamSpec& spec, size_t given) {
  std::string text = full_name(spec) + " takes ";
  if (spec.required == spec.names.size()) {
    text += std::to_string(spec.names.size());
  } else {
    text += "from " + std::to_string(spec.required) + " to " + std::to_string(spec.names.size());
  }
  text += " positional arguments but " + std::to_string(given) + " " + was_were(given) + " given";
  PyErr_SetString(PyExc_TypeError, text.c_str());
  return false;
}

// The index of the parameter a keyword names, or -1.
int parameter_index(const ParamSpec& spec, PyObject* keyword, std::string& text) {
  // Also leaves the keyword's name in `text` for the caller's message, or "?" when it is not a str
  // or has no UTF-8 form, such as one with a lone surrogate.
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_Check(keyword) ? PyUnicode_AsUTF8AndSize(keyword, &size) : nullptr;
  if (utf8 == nullptr) {
    PyErr_Clear();
    text = "?";
    return -1;
  }
  text.assign(utf8, static_cast<size_t>(size));
  for (size_t i = 0; i < spec.names.size(); ++i) {
    if (text == spec.names[i]) return static_cast<int>(i);
  }
  return -1;
}

// str() of any object, not only of an exception. The explicit size keeps text after an embedded
// NUL.
std::string exception_text(PyObject* value) {
  PyRef text(value ? PyObject_Str(value) : nullptr);
  if (!text) {
    PyErr_Clear();
    return "";
  }
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &size);
  if (utf8 == nullptr) {
    PyErr_Clear();
    return "";
  }
  return std::string(utf8, static_cast<size_t>(size));
}

}  // namespace

// The slots borrow from args and kwargs, so they are valid only while the caller keeps both alive.
// On failure they may be partly filled.
bool extract_arguments(const ParamSpec& spec, PyObject* args, PyObject* kwargs, std::vector<PyObject*>& slots) {
  slots.assign(spec.names.size(), nullptr);
  size_t given = args ? static_cast<size_t>(PyTuple_Size(args)) : 0;
  // Checked before the copy below, which would otherwise write past the end of the slots.
  if (given > spec.names.size()) return too_many_positional(spec, given);
  for (size_t i = 0; i < given; ++i) slots[i] = PyTuple_GetItem(args, static_cast<Py_ssize_t>(i));

  if (kwargs != nullptr) {
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      std::string text;
      int index = parameter_index(spec, key, text);
      if (index < 0) {
        PyErr_SetString(PyExc_TypeError,
                        (full_name(spec) + " got an unexpected keyword argument '" + text + "'").c_str());
        return false;
      }
      // A filled slot means the parameter already came by position, as in f(1, a=1) where a is the
      // first parameter.
      if (slots[static_cast<size_t>(index)] != nullptr) {
        PyErr_SetString(PyExc_TypeError,
                        (full_name(spec) + " got multiple values for argument '" + text + "'").c_str());
        return false;
      }
      slots[static_cast<size_t>(index)] = value;
    }
  }

  // Only the required parameters are checked; an optional one that was not given stays null for
  // the caller to default.
  std::vector<const char*> missing;
  for (size_t i = 0; i < spec.required; ++i) {
    if (slots[i] == nullptr) missing.push_back(spec.names[i]);
  }
  if (!missing.empty()) {
    std::string text = full_name(spec) + " missing " + std::to_string(missing.size()) + " required positional " +
                       (missing.size() == 1 ? "argument" : "arguments") + ": " + quoted_list(missing);
    PyErr_SetString(PyExc_TypeError, text.c_str());
    return false;
  }
  return true;
}

void wrap_argument_error(const char* name) {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  // An exact comparison: subclasses of TypeError and other exceptions go back unchanged.
  if (type != PyExc_TypeError) {
    PyErr_Restore(type, value, traceback);
    return;
  }
  PyErr_NormalizeException(&type, &value, &traceback);
  // The fetched references are owned here: the value is kept as the cause, the other two are
  // dropped by hand.
  PyRef cause(value);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  std::string text = std::string("argument '") + name + "': " + exception_text(cause.get());
  PyRef replacement(PyObject_CallFunction(PyExc_TypeError, "s", text.c_str()));
  // The failure to build the replacement is then the pending exception.
  if (!replacement) return;
  // PyException_SetCause steals its reference, hence release().
  PyException_SetCause(replacement.get(), cause.release());
  PyErr_SetObject(PyExc_TypeError, replacement.get());
}

PyFailure storage_failure(const storage::StorageError& error) {
  // A name the caller gave that breaks a naming rule is bad input, not a
  // storage fault.
  const core::CoreError* core = error.core_error();
  PyObject* type = core != nullptr && core->kind() == core::CoreError::Kind::kInvalidId ? PyExc_ValueError
                                                                                        : PyExc_RuntimeError;
  // The class is stored without taking a reference, which suits the interpreter's static exception
  // classes.
  return PyFailure{type, "velkor storage error: " + error.message()};
}

PyObject* raise(const PyFailure& failure) {
  // The whole message, even past a NUL that user input (a path, a name)
  // carried into it. A text may quote bytes of a damaged object (a column
  // name, a key): bytes that are not UTF-8 are escaped, so the caller still
  // gets this exception rather than a UnicodeDecodeError about its text.
  PyRef text(PyUnicode_DecodeUTF8(failure.message.data(), static_cast<Py_ssize_t>(failure.message.size()),
                                  "backslashreplace"));
  // Decoding can still fail, for instance for lack of memory; that exception then stands instead.
  if (!text) return nullptr;
  PyErr_SetObject(failure.type, text.get());
  return nullptr;
}

PyObject* panic_exception_type() {
  // Created once under the interpreter lock and kept for the process.
  static PyObject* type =
      PyErr_NewExceptionWithDoc("velkor.PanicException", "A broken internal invariant of velkor.",
                                PyExc_BaseException, nullptr);
  // The initializer runs once, so if creating the class failed, every later call falls back to
  // SystemError too.
  return type != nullptr ? type : PyExc_SystemError;
}

// Gives the type's __name__ without its module, so a class in a package shows only its short name.
std::string type_name(PyObject* object) {
  PyRef name(PyType_GetName(Py_TYPE(object)));
  if (!name) {
    PyErr_Clear();
    return "?";
  }
  return exception_text(name.get());
}

}  // namespace velkor::python
