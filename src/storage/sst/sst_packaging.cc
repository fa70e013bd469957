/*
 * Builds what an upload needs from already encoded tables: file names, object paths, side-car
 * bytes and descriptor values. For an edge table, package_edge_sst settles one id, derives the
 * file name from it, has the Bloom side-car built under the same id, and then fills the descriptor
 * before moving the bytes out. Node tables get no such wrapper here: their callers combine
 * describe_node_table_bytes with build_bloom_sidecar. Nothing is written to a store.
 */
#include "storage/sst/sst_packaging.h"

#include <limits>

#include "core/rfc3339.h"
#include "storage/namespace_paths.h"
#include "storage/sst/bloom_sidecar.h"
#include "storage/sst/table_validation.h"

namespace velkor::storage {
namespace {

std::string level_text() { return "level" + std::to_string(kFlushLevel); }

}  // namespace

std::string sst_relative_path(std::string_view file_name) {
  return "sst/" + level_text() + "/" + std::string(file_name);
}

namespace {

// The key, LSN and schema-version bounds, which node and edge tables both
// record under the same names.
template <class Encoded>
void copy_bounds(const Encoded& encoded, SstDescriptor& d) {
  d.min_key = encoded.min_key;
  d.max_key = encoded.max_key;
  d.min_lsn = encoded.min_lsn;
  d.max_lsn = encoded.max_lsn;
  d.schema_version_min = encoded.schema_version_min;
  d.schema_version_max = encoded.schema_version_max;
}

}  // namespace

void describe_node_table_bytes(const EncodedNodeSst& encoded, SstDescriptor& d) {
  d.size_bytes = encoded.bytes->size();
  d.row_count = encoded.row_count;
  copy_bounds(encoded, d);
  // Hashes the footer as parsed back from the bytes, the value check_node_table later compares
  // with. It is nullopt when the footer cannot be parsed, and that comparison is then skipped.
  d.footer_xxhash3_64 = node_table_footer_hash(*encoded.bytes);
}

StorageResult<std::optional<BloomSidecar>> build_bloom_sidecar(const NamespaceLocation& location,
                                                               const core::Uuid& table_id,
                                                               std::string_view kind_text,
                                                               std::string_view name,
                                                               const std::optional<BloomFilter>& filter) {
  if (!filter) return std::optional<BloomSidecar>();
  std::string file = core::format_node_id(table_id) + "-" + std::string(kind_text) + "-" +
                     std::string(name) + ".bloom";
  VELKOR_ASSIGN_OR_RETURN(EncodedBloomSidecar encoded, encode_bloom_sidecar(*filter));
  // Must come before the narrowing cast below: a side-car of 4294967296 bytes would otherwise be
  // recorded with size 0.
  if (encoded.bytes.size() > std::numeric_limits<uint32_t>::max()) {
    return core::Err(StorageError::invariant("bloom side-car of " + std::to_string(encoded.bytes.size()) +
                                             " bytes exceeds the descriptor's 32-bit size"));
  }
  BloomSidecar out;
  // The object path carries the namespace while the descriptor records the path relative to it.
  // Both are built from the same level and file name, so they must change together.
  out.object_path = object_path(location, {"sst", level_text(), file});
  out.descriptor.path = sst_relative_path(file);
  out.descriptor.size_bytes = static_cast<uint32_t>(encoded.bytes.size());
  out.descriptor.key_count = filter->key_count;
  out.descriptor.bits_per_key = filter->bits_per_key;
  out.descriptor.block_count = static_cast<uint32_t>(filter->blocks.size());
  out.descriptor.xxhash3_64 = encoded.checksum;
  out.bytes = std::move(encoded.bytes);
  return std::optional<BloomSidecar>(std::move(out));
}

std::string edge_sst_file_name(const core::Uuid& id, std::string_view edge_type, bool inverse) {
  return core::format_node_id(id) + "-" + (inverse ? "edges-inv" : "edges-fwd") + "-" + std::string(edge_type) + ".csr";
}

StorageResult<PendingSst> package_edge_sst(const NamespaceLocation& location, std::string_view edge_type,
                                           bool inverse, EncodedEdgeSst encoded, std::optional<core::Uuid> table_id) {
  // Drawn once, because the table file, the side-car file and the descriptor must all carry the
  // same id.
  const core::Uuid id = table_id ? *table_id : core::Uuid::new_v7();
  std::string kind_text = inverse ? "edges-inv" : "edges-fwd";
  std::string file = edge_sst_file_name(id, edge_type, inverse);
  VELKOR_ASSIGN_OR_RETURN(auto bloom, build_bloom_sidecar(location, id, kind_text, edge_type, encoded.bloom));

  PendingSst out;
  SstDescriptor& d = out.descriptor;
  d.id = id;
  d.kind = inverse ? SstKind::kEdgesInv : SstKind::kEdgesFwd;
  d.scope = std::string(edge_type);
  d.level = kFlushLevel;
  d.path = sst_relative_path(file);
  // Sizes and statistics are read before encoded.bytes is moved into table_bytes below; after the
  // move the size would no longer be reliable.
  d.size_bytes = encoded.bytes.size();
  d.row_count = encoded.edge_count;
  d.created_at = core::utc_now();
  copy_bounds(encoded, d);
  d.kind_specific = EdgesStats{encoded.key_count, encoded.tombstone_count, encoded.degree_histogram};
  // Copied rather than moved, since the whole side-car, descriptor included, is handed to
  // out.bloom afterwards.
  if (bloom) d.bloom = bloom->descriptor;
  out.object_path = object_path(location, {"sst", level_text(), file});
  out.table_bytes = make_shared_bytes(std::move(encoded.bytes));
  out.bloom = std::move(bloom);
  return out;
}

}  // namespace velkor::storage
