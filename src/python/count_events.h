// File: python/count_events.h
//
// velkor._lib._count_events(): the process's profiling counters as a dict of
// span or event name -> number of calls. The program only ever adds to the
// table, so a caller compares two readings: the tests read it before and
// after a statement to learn which route of the executor answered (a count
// event such as "walker::path_count.ran"). Not a public name: it is not in
// __all__ and velkor does not re-export it.
//
// Thread safety: called with the interpreter lock held; the table has its own.
#pragma once

#include <Python.h>

namespace velkor::python {

// _span_nanos() is the same table's times (name -> nanoseconds), for the
// benchmarks' breakdown of a statement.
//
// Adds _count_events and _span_nanos to `module`. False with a Python error set on failure.
bool add_count_events(PyObject* module);

}  // namespace velkor::python
