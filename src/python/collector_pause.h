// File: python/collector_pause.h
//
// CollectorPause: pauses Python's cyclic garbage collector while one call
// builds many containers (the record lists of the reads and scans). Those
// dicts and lists hold no cycles, and otherwise every few hundred of them
// would start a collection that walks all the earlier ones again. The
// collector's state is restored as it was when the pause ends.
//
// Thread safety: needs the interpreter lock for its whole life.
#pragma once

#include <Python.h>

namespace velkor::python {

class CollectorPause {
 public:
  CollectorPause() : was_enabled_(PyGC_Disable()) {}
  ~CollectorPause() {
    if (was_enabled_) PyGC_Enable();
  }
  CollectorPause(const CollectorPause&) = delete;
  CollectorPause& operator=(const CollectorPause&) = delete;

 private:
  int was_enabled_;
};

}  // namespace velkor::python
