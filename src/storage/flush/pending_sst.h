// File: storage/flush/pending_sst.h
//
// PendingSst: one level-0 table packaged by a flush and ready for upload:
// its manifest descriptor and every object to write (the table, its Bloom
// side-car when it has one, the side-car indexes of a node table). Object
// paths are full store paths; bytes are immutable shared buffers handed to
// the uploads without a copy.
//
// Also the naming and the Bloom side-car packaging shared by node and edge
// tables: "<uuid>-<kind>-<name>.<ext>" under sst/level0/.
//
// Thread safety: plain values; packaging functions are pure.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/node_id.h"
#include "storage/manifest/sst_descriptor.h"
#include "storage/sst/bloom_filter.h"
#include "storage/sst/shared_bytes.h"
#include "storage/storage_error.h"
#include "storage/store/store_uri.h"

namespace velkor::storage {

inline constexpr uint32_t kFlushLevel = 0;

struct SstObject {
  ObjectPath path;
  SharedBytes bytes;
};

struct PendingSst {
  SstDescriptor descriptor;
  SstObject table;
  std::optional<SstObject> bloom;
  std::vector<SstObject> sidecars;  // unique, then equality indexes, then the label index
};

// A table file of level 0: its store path and its path relative to the
// namespace ("sst/level0/<file>").
struct TableFileName {
  ObjectPath path;
  std::string relative;
};
TableFileName level0_file(const NamespaceStore& ns, const std::string& file_name);

struct BuiltBloomSidecar {
  BloomDescriptor descriptor;
  SstObject object;
};

// The side-car "<id>-<kind>-<name>.bloom" of a table's filter; nothing when
// the table has none. Invariant when the side-car's size does not fit the
// descriptor's 32-bit field.
StorageResult<std::optional<BuiltBloomSidecar>> build_bloom_sidecar(const NamespaceStore& ns, const core::Uuid& id,
                                                                    std::string_view kind, std::string_view name,
                                                                    const std::optional<BloomFilter>& filter);

}  // namespace velkor::storage
