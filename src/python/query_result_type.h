// File: python/query_result_type.h
//
// The QueryResult type object: the class of the results of Cypher
// statements. Python code cannot instantiate it; the system makes its
// instances.
//
// Thread safety: call with the interpreter lock held.
#pragma once

#include <Python.h>

namespace velkor::python {

// Created on first use and kept for the process; null with an exception set
// when it cannot be created.
PyObject* query_result_type();

}  // namespace velkor::python
