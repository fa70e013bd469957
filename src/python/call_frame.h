// File: python/call_frame.h
//
// The frame every Client method runs in, apart from its own body:
//   extract_arguments  positional and keyword arguments into one slot per
//                      parameter, with the interpreter's TypeError texts;
//   wrap_argument_error re-raises a TypeError met while one argument was
//                      converted as "argument '<name>': <message>";
//   PyFailure / raise  a failure of a body (class and message), built while
//                      the interpreter lock is released and raised after it
//                      is taken back;
//   storage_failure    the one mapping of a StorageError to Python:
//                      ValueError for a Core InvalidId (a name that breaks
//                      a naming rule), else RuntimeError;
//   guarded            the fault barrier: a C++ exception escaping a method
//                      becomes the binding's panic exception.
//
// Functions that return PyObject*, bool or std::optional follow CPython's
// convention: a null / false / empty result means a Python exception is set.
//
// Thread safety: everything here needs the interpreter lock, except building
// a PyFailure, which touches no Python object.
#pragma once

#include <Python.h>

#include <cxxabi.h>

#include <exception>
#include <new>
#include <string>
#include <vector>

#include "storage/storage_error.h"

namespace velkor::python {

// A method's parameters in order; the first `required` have no default.
struct ParamSpec {
  const char* method;  // "__new__", "upsert_node", ...
  std::vector<const char*> names;
  size_t required = 0;
};

// Fills slots[i] with a borrowed reference to parameter i, or null when it
// was not given. TypeError with the exact argument texts on failure.
bool extract_arguments(const ParamSpec& spec, PyObject* args, PyObject* kwargs, std::vector<PyObject*>& slots);

// When the pending exception is exactly a TypeError, replaces it with
// TypeError "argument '<name>': <message>" whose cause is the original.
void wrap_argument_error(const char* name);

// A failure decided without the interpreter lock. `type` is one of the
// interpreter's static exception classes (PyExc_ValueError, ...).
struct PyFailure {
  PyObject* type = nullptr;
  std::string message;
};

PyFailure storage_failure(const storage::StorageError& error);
// Sets the Python exception of `failure`; returns null for convenience.
PyObject* raise(const PyFailure& failure);

// The panic exception class (a BaseException subclass), created on first
// use and kept for the life of the process.
PyObject* panic_exception_type();

// Runs `impl` behind the fault barrier.
template <class F>
PyObject* guarded(F&& impl) {
  try {
    return impl();
  } catch (abi::__forced_unwind&) {
    throw;  // a thread ended by the interpreter at exit must keep unwinding
  } catch (const std::bad_alloc&) {
    // Exhausted memory is the machine's limit, not a broken invariant.
    PyErr_SetString(PyExc_MemoryError, "velkor ran out of memory");
  } catch (const std::exception& e) {
    PyErr_SetString(panic_exception_type(), e.what());
  } catch (...) {
    PyErr_SetString(panic_exception_type(), "unknown fault");
  }
  return nullptr;
}

// The name of an object's type, as "'{}' object ..." messages show it.
std::string type_name(PyObject* object);

// Releases the interpreter lock for the scope of the object: no Python
// object may be touched meanwhile. Taking the lock back while the
// interpreter shuts down ends the thread by unwinding its stack, so the
// destructor may throw that unwind.
class GilRelease {
 public:
  GilRelease() : state_(PyEval_SaveThread()) {}
  ~GilRelease() noexcept(false) { PyEval_RestoreThread(state_); }
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

 private:
  PyThreadState* state_;
};

}  // namespace velkor::python
