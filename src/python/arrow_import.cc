/*
 * Imports a module and, on failure, turns the pending exception into text that is appended to the
 * caller's prefix in a new ImportError.
 */
#include "python/arrow_import.h"

#include <optional>
#include <string>

namespace velkor::python {

const char* const kPyarrowMissing =
    "pyarrow is required for Arrow / pandas / polars output. It is a hard dependency of `velkor` \u2014 if you "
    "are seeing this, your environment is broken. Original error: ";

namespace {

// The pending exception as "<qualified type name>: <str()>"; clears it.
std::string describe_pending_exception() {
  // Yields text such as "ModuleNotFoundError: No module named 'x'". Each half has its own
  // fallback, so a broken __str__ cannot hide the type name.
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  // Ownership is taken only after normalizing, which may replace the three pointers.
  PyRef owned_type(type), owned_value(value), owned_traceback(traceback);
  auto text_of = [](PyObject* object) -> std::optional<std::string> {
    PyRef text(object != nullptr ? PyObject_Str(object) : nullptr);
    const char* utf8 = text ? PyUnicode_AsUTF8AndSize(text.get(), nullptr) : nullptr;
    // The failure of str() or of the encoding is cleared, so it does not stay pending under the
    // text being built.
    if (utf8 == nullptr) return PyErr_Clear(), std::nullopt;
    return std::string(utf8);
  };
  PyRef qualname(type != nullptr ? PyObject_GetAttrString(type, "__qualname__") : nullptr);
  std::string out = text_of(qualname.get()).value_or("?");
  out += ": ";
  out += text_of(value).value_or("<exception str() failed>");
  return out;
}

}  // namespace

PyRef import_or_explain(const char* module, const char* prefix) {
  PyRef imported(PyImport_ImportModule(module));
  if (!imported) {
    // The description must be taken first, since it consumes the exception that the next call
    // replaces.
    std::string text = prefix + describe_pending_exception();
    PyErr_SetString(PyExc_ImportError, text.c_str());
  }
  return imported;
}

PyRef import_pyarrow() { return import_or_explain("pyarrow", kPyarrowMissing); }

}  // namespace velkor::python
