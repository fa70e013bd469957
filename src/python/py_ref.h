// File: python/py_ref.h
//
// PyRef: owns one strong reference to a Python object and releases it when
// it goes out of scope. The binding holds every new reference in one, so an
// early return on an error path never leaks.
//
//   PyRef name(PyUnicode_FromString("x"));   // adopts the new reference
//   if (!name) return nullptr;               // creation failed, error set
//   return name.release();                   // hands the reference on
//
// Thread safety: a PyRef may be created, moved and destroyed only by a
// thread that holds the interpreter lock.
#pragma once

#include <Python.h>

#include <utility>

namespace velkor::python {

class PyRef {
 public:
  PyRef() = default;
  // Adopts a new reference (may be null).
  explicit PyRef(PyObject* owned) : object_(owned) {}
  // Takes a new reference to a borrowed object.
  static PyRef borrow(PyObject* borrowed) {
    Py_XINCREF(borrowed);
    return PyRef(borrowed);
  }

  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  PyRef(PyRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  PyRef& operator=(PyRef&& other) noexcept {
    if (this != &other) {
      Py_XDECREF(object_);
      object_ = std::exchange(other.object_, nullptr);
    }
    return *this;
  }
  ~PyRef() { Py_XDECREF(object_); }

  PyObject* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }
  // Gives up ownership without releasing the reference.
  PyObject* release() { return std::exchange(object_, nullptr); }

 private:
  PyObject* object_ = nullptr;
};

}  // namespace velkor::python
