// File: storage/namespace_paths.h
//
// The names of a namespace's objects. Every object lives below the
// namespace root "<store prefix>/<namespace>"; object_path is the only code
// that joins the prefix, the namespace and the parts of a name, and every
// other code builds namespace paths through it.
//
// Layout under the root (N: sixteen lower-case hex digits):
//   wal/N.wal                     WAL segment number N
//   manifest/vN.json              manifest body of version N
//   manifest/pointer/pN.json      manifest pointer of version N
//   manifest/current.json         hint: a copy of the newest pointer
//   memtable_snapshot.bin         memtable snapshot
//   sst/level<L>/<file>           tables and side-cars (relative names
//                                 recorded in the manifest)
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "storage/store/object_path.h"
#include "storage/store/store_uri.h"

namespace velkor::storage {

// Joins the store prefix, the namespace and `parts` with "/", splits the
// result at every "/", drops empty pieces and encodes each piece as an
// object-path segment ("." and ".." become %2E and %2E%2E). Never fails.
ObjectPath object_path(const NamespaceLocation& location, std::initializer_list<std::string_view> parts);
// The same for a path text that is already joined ("a/b/c").
ObjectPath object_path_from_text(std::string_view joined);

// The sixteen-digit lower-case hexadecimal name of a number.
std::string number_name(uint64_t number);

ObjectPath namespace_root(const NamespaceLocation& location);
ObjectPath wal_segment_path(const NamespaceLocation& location, uint64_t seq);
ObjectPath wal_prefix_path(const NamespaceLocation& location);
ObjectPath manifest_body_path(const NamespaceLocation& location, uint64_t version);
ObjectPath manifest_pointer_path(const NamespaceLocation& location, uint64_t version);
ObjectPath manifest_pointer_prefix(const NamespaceLocation& location);
ObjectPath current_manifest_path(const NamespaceLocation& location);

}  // namespace velkor::storage
