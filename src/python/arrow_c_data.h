// File: python/arrow_c_data.h
//
// Arrow arrays built natively and handed to pyarrow through the Arrow C data
// interface (the ArrowSchema / ArrowArray structures of that stable ABI),
// for the result columns whose values all have one scalar kind. The array
// is exactly what pyarrow.array would infer from the Python values of the
// column:
//   Bool -> bool, Integer -> int64, Float -> double, String -> string,
//   Bytes -> binary, Date -> date32[day], DateTime -> timestamp[us, tz=UTC],
//   only nulls (or no rows) -> null.
// Nulls may appear in any column. A column that mixes kinds, holds any
// other kind, holds a string that is not well-formed UTF-8 or needs 2 GiB
// or more of string bytes is not built here (the caller converts it through
// Python values instead).
//
// Thread safety: needs the interpreter lock (pyarrow is called).
#pragma once

#include <Python.h>

#include <functional>

#include "core/runtime_value.h"

namespace velkor::python {

// The value of row r of the column.
using CellAt = std::function<const core::RuntimeValue&(size_t)>;

// A new pyarrow.Array of the column's `rows` values; null without an
// exception set when the column cannot be built natively; null with an
// exception set on a Python failure.
PyObject* native_arrow_column(PyObject* pyarrow, size_t rows, const CellAt& cell_at);

}  // namespace velkor::python
