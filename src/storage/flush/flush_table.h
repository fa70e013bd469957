// File: storage/flush/flush_table.h
//
// FlushTable: one table of a flush ready for upload: the packaged table
// (descriptor, table object, Bloom side-car) and, for the node table, its
// side-car index objects. Every object's bytes are an immutable shared
// buffer, handed to the uploads without a copy.
//
// Thread safety: plain values.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "storage/sst/sst_packaging.h"

namespace velkor::storage {

struct SstObject {
  ObjectPath path;
  SharedBytes bytes;
};

struct FlushTable {
  PendingSst sst;                   // its Bloom bytes moved into `bloom`
  std::optional<SstObject> bloom;
  // Unique, then equality indexes, then the label index, then the typed
  // columns (derived data, named after the table, not in its descriptor).
  std::vector<SstObject> sidecars;
};

// Moves the Bloom side-car's bytes into a shared buffer.
FlushTable make_flush_table(PendingSst sst, std::vector<SstObject> sidecars = {});

// The store path of a level-0 file of the namespace.
ObjectPath level0_object(const NamespaceLocation& location, const std::string& file_name);

}  // namespace velkor::storage
