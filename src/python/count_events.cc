/*
 * Turns a snapshot of the profiling table into a new Python dict, once for call counts and once
 * for times. Each function takes its own snapshot, so two successive calls may see different
 * states of the table.
 */
#include "python/count_events.h"

#include <algorithm>
#include <cstdint>

#include "core/profile.h"
#include "python/py_ref.h"

namespace velkor::python {
namespace {

PyObject* count_events(PyObject*, PyObject*) {
  const auto table = core::profile::TEST_snapshot();
  PyRef out(PyDict_New());
  if (!out) return nullptr;
  for (const auto& [name, counter] : table) {
    PyRef calls(PyLong_FromUnsignedLongLong(counter.calls));
    if (!calls || PyDict_SetItemString(out.get(), name.c_str(), calls.get()) != 0) return nullptr;
  }
  return out.release();
}

// The same table's times: name -> nanoseconds in all (0 for count events
// and while the switch is off).
PyObject* span_nanos(PyObject*, PyObject*) {
  const auto table = core::profile::TEST_snapshot();
  PyRef out(PyDict_New());
  if (!out) return nullptr;
  for (const auto& [name, counter] : table) {
    // A total above UINT64_MAX is held at that value, because the cast alone would wrap: 2^64 + 5
    // would come out as 5.
    const core::profile::Nanos capped = std::min<core::profile::Nanos>(counter.total_nanos, UINT64_MAX);
    PyRef nanos(PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(capped)));
    if (!nanos || PyDict_SetItemString(out.get(), name.c_str(), nanos.get()) != 0) return nullptr;
  }
  return out.release();
}

// The function objects keep pointers into this array, so it needs static storage. The null entry
// ends it.
PyMethodDef methods[] = {
    {"_count_events", count_events, METH_NOARGS,
     "_count_events()\n--\n\n"
     "The profiling counters of this process: name -> calls. Only grows; for tests."},
    {"_span_nanos", span_nanos, METH_NOARGS,
     "_span_nanos()\n--\n\n"
     "The profiling counters' times: name -> nanoseconds (VELKOR_PROFILE_DUMP=1). Only grows."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

bool add_count_events(PyObject* module) { return PyModule_AddFunctions(module, methods) == 0; }

}  // namespace velkor::python
