// File: storage/sst/sst_packaging.h
//
// Packaging of encoded tables for upload: a fresh version-7 table id, the
// object names under sst/level0/, the Bloom side-car bytes and the values
// of the table's manifest descriptor.
//
//   edge table   <uuid>-edges-fwd-<edge type>.csr / <uuid>-edges-inv-<edge type>.csr
//   side-car     <uuid>-<kind text>-<name>.bloom   (node tables: <uuid>-nodes-.bloom)
//
// Names are inserted unchanged into the file name; object_path splits the
// joined text at "/" and encodes every piece, so a name holding "/" or ".."
// can add segments but never leaves the namespace (".." becomes %2E%2E).
//
// Errors: invariant when a side-car is too large for the descriptor's
// 32-bit size field. Pure apart from drawing ids and reading the clock.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/node_id.h"
#include "storage/manifest/sst_descriptor.h"
#include "storage/sst/bloom_filter.h"
#include "storage/sst/edges/edge_sst_writer.h"
#include "storage/sst/node_sst_writer.h"
#include "storage/sst/shared_bytes.h"
#include "storage/store/object_path.h"
#include "storage/store/store_uri.h"
#include "storage/storage_error.h"

namespace velkor::storage {

inline constexpr uint32_t kFlushLevel = 0;

struct BloomSidecar {
  BloomDescriptor descriptor;
  ObjectPath object_path;
  std::string bytes;
};

// A table ready for upload: its descriptor, its object and its side-cars.
struct PendingSst {
  SstDescriptor descriptor;
  ObjectPath object_path;
  SharedBytes table_bytes;
  std::optional<BloomSidecar> bloom;
};

// "sst/level0/<file>", the path recorded in descriptors.
std::string sst_relative_path(std::string_view file_name);

// The descriptor fields a node table's own bytes fix: its size, row count,
// and key, LSN and schema-version bounds. Identity, level and statistics are
// the caller's.
void describe_node_table_bytes(const EncodedNodeSst& encoded, SstDescriptor& d);

// None without a filter. The side-car is named from the table id, the kind
// text and the name.
StorageResult<std::optional<BloomSidecar>> build_bloom_sidecar(const NamespaceLocation& location,
                                                               const core::Uuid& table_id,
                                                               std::string_view kind_text,
                                                               std::string_view name,
                                                               const std::optional<BloomFilter>& filter);

// The file name of the edge table of `id` (<uuid>-edges-fwd|inv-<type>.csr).
std::string edge_sst_file_name(const core::Uuid& id, std::string_view edge_type, bool inverse);

// Names the table with a fresh id, or with `id` when given (a caller that
// writes a side-car named after the table before the table itself).
StorageResult<PendingSst> package_edge_sst(const NamespaceLocation& location, std::string_view edge_type,
                                           bool inverse, EncodedEdgeSst encoded,
                                           std::optional<core::Uuid> id = std::nullopt);

}  // namespace velkor::storage
