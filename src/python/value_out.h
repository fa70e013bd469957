// File: python/value_out.h
//
// The engine's values and records out to fresh Python objects:
//   Null -> None, Bool -> bool, I64/Integer -> int, F64/Float -> float (NaN
//   and infinities kept), Str/String -> str, Bytes -> bytes,
//   Vec/Vector -> list of float (each 32-bit float widened exactly),
//   VecI8/Vector8 -> list of float (code x scale in 32-bit arithmetic, then
//   widened), Date -> datetime.date, DateTime -> datetime.datetime in UTC,
//   List/Path -> list, Map -> dict with keys in byte order;
//   Node / Rel -> the query dicts, keyed "_kind", "id", "label", "labels",
//   "properties" / "_kind", "edge_type", "src", "dst", "properties";
//   NodeRecord / EdgeRecord -> the record dicts of the storage reads, keyed
//   "id", "label", "labels", "lsn", "schema_version", "properties" /
//   "edge_type", "src", "dst", "lsn", "properties".
// "label" is the first label in byte order, or "" for a node without one.
// Every id is written as its hyphenated lower-case UUID text.
//
// Python's datetime spans the years 1 to 9999 only. A stored date or
// date-time outside them has no Python form and fails with ValueError
//   "date out of Python's range (years 1 to 9999): {days} days from 1970-01-01 (year {y})"
//   "datetime out of Python's range (years 1 to 9999): {micros} microseconds from
//    1970-01-01T00:00:00Z (year {y})"
// rather than being shown as some other date. A list or map nested deeper
// than the running thread's stack can convert fails with ValueError "value
// nested too deeply to convert on this thread's stack (...)".
//
// ValueConverter caches the datetime classes it needs for the duration of
// one conversion (one method call), so a scan imports them once; a node
// record's keys, label names and property names are made once per
// conversion too, and shared by the records it builds (str is immutable).
// The dicts of a whole-label scan are built by NodeScanOut
// (python/node_scan_out.h), to the same shape.
//
// Every function returns a new reference, or null with a Python exception
// set; partly built objects are released. They need the interpreter lock
// and must not run under the session lock.
#pragma once

#include <Python.h>

#include <cstdint>
#include <map>
#include <string>
#include <set>
#include <span>
#include <string_view>
#include <vector>

#include "core/property_value.h"
#include "core/runtime_value.h"
#include "python/py_ref.h"
#include "storage/read/edge_record.h"
#include "storage/read/node_record.h"

namespace velkor::python {

class ValueConverter {
 public:
  PyObject* property_value(const core::PropertyValue& value);
  PyObject* runtime_value(const core::RuntimeValue& value);
  PyObject* date(int32_t days);
  PyObject* datetime(int64_t micros);

  PyObject* node_record(const storage::NodeRecord& record);
  // The `properties` dict of a node record.
  PyObject* properties_dict(const core::PropertyMap& properties);
  PyObject* edge_record(const storage::EdgeRecord& record);
  PyObject* node_records(const std::vector<storage::NodeRecord>& records);
  PyObject* node_records(std::span<const storage::NodeRecord* const> records);
  PyObject* edge_records(const std::vector<storage::EdgeRecord>& records);

  // A str of `text` (a label or property name), shared while fewer than
  // kNamesKept are kept.
  PyObject* name(std::string_view text);

 private:
  bool load_datetime_module();
  // The record dict's fixed entries and `properties`, which it takes over.
  PyObject* node_dict(const core::NodeId& id, const std::set<std::string>& labels, uint64_t lsn,
                      uint64_t schema_version, PyRef properties);
  // dict[key] = value, taking over the new reference `value` (may be null).
  bool put(PyObject* dict, const char* key, PyObject* value);

  static constexpr size_t kNamesKept = 4096;
  std::map<std::string, PyRef, std::less<>> names_;
  std::map<const char*, PyRef> record_keys_;

  PyRef date_type_;
  PyRef datetime_type_;
  PyRef utc_;
};

// The small builders shared by the record dicts and the Arrow tables.
PyObject* text_to_py(std::string_view text);
PyObject* node_id_to_py(const core::NodeId& id);
// A list of str from names in their given order.
template <class Names>
PyObject* names_to_list(const Names& names) {
  PyRef list(PyList_New(0));
  if (!list) return nullptr;
  for (const auto& name : names) {
    PyRef item(text_to_py(name));
    if (!item || PyList_Append(list.get(), item.get()) != 0) return nullptr;
  }
  return list.release();
}
// Sets dict[key] = value, taking over the new reference `value` (which may
// be null, an error already set). False on failure.
bool set_item(PyObject* dict, const char* key, PyObject* value);
// Appends the new reference `value` to `list`. False on failure.
bool append_item(PyObject* list, PyObject* value);

}  // namespace velkor::python
