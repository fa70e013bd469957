// File: python/query_result_type.h
//
// The QueryResult type object: the class of the results of Cypher
// statements, and the one way to make an instance. Python code cannot
// instantiate it.
//
// A result holds the column names and, row by row, the value of every
// column (a column the row did not bind holds Null, which shows as None
// exactly like a bound null); a large result whose columns hold plain
// values (integers, floats, texts) keeps them packed, a column at a time
// (query/exec/packed_column.h). It refers to nothing of the client, so it
// stays usable after the client is gone; every member converts afresh.
//
// Thread safety: call with the interpreter lock held.
#pragma once

#include <Python.h>

#include <string>
#include <vector>

#include "core/runtime_value.h"
#include "query/exec/packed_column.h"
#include "python/value_out.h"

namespace velkor::python {

struct QueryResultData {
  std::vector<std::string> columns;
  size_t row_count = 0;
  // Row-major: the value of column c in row r is cells[r * columns.size() + c].
  std::vector<core::RuntimeValue> cells;
  // Or, for a large result whose every column is plain (pack_cells), its
  // columns packed, cells then empty.
  std::vector<query::PackedColumn> packed;

  bool is_packed() const { return !packed.empty(); }
  // The value of a cell; a packed one is made in `scratch`.
  const core::RuntimeValue& cell(size_t row, size_t column, core::RuntimeValue& scratch) const;
};

// Packs the cells of a large result whose every column holds one plain
// kind of value (integers, floats or texts, with nulls).
void pack_cells(QueryResultData& data);

// The Python object of a cell: what ValueConverter::runtime_value gives
// for its value.
PyObject* cell_object(ValueConverter& converter, const QueryResultData& data, size_t row, size_t column);

// Created on first use and kept for the process; null with an exception set
// when it cannot be created.
PyObject* query_result_type();

// A new QueryResult owning `data`; null with an exception set on failure.
PyObject* make_query_result(QueryResultData data);

// The data of a QueryResult instance. REQUIRES: `self` is one.
const QueryResultData& query_result_data(PyObject* self);

// The Arrow, pandas and polars members (query_result_arrow.cc).
PyObject* query_result_to_arrow(PyObject* self, PyObject* unused);
PyObject* query_result_to_pandas(PyObject* self, PyObject* unused);
PyObject* query_result_to_polars(PyObject* self, PyObject* unused);

}  // namespace velkor::python
