// File: python/arrow_import.h
//
// Importing the Python packages that Arrow output is handed to (pyarrow,
// and polars for to_polars). A missing or broken package becomes an
// ImportError that says what is needed and why, followed by the import's
// own failure as "<type>: <message>" (not chained to it).
//
// Thread safety: needs the interpreter lock.
#pragma once

#include <Python.h>

#include "python/py_ref.h"

namespace velkor::python {

// The ImportError text that starts the message for a missing pyarrow.
extern const char* const kPyarrowMissing;

// Imports `module`, or raises ImportError `prefix` + the import's failure
// and returns null.
PyRef import_or_explain(const char* module, const char* prefix);

// import_or_explain("pyarrow", kPyarrowMissing).
PyRef import_pyarrow();

}  // namespace velkor::python
