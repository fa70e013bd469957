/*
 * Wraps an encoded edge table for a flush: it picks the names, builds the Bloom side-car, copies
 * the table's figures into a manifest descriptor and hands the bytes over as the table object.
 */
#include "storage/flush/edge_packaging.h"

#include "core/rfc3339.h"

namespace velkor::storage {

StorageResult<PendingSst> package_edge_sst(const NamespaceStore& ns, std::string_view edge_type, bool inverse,
                                           EncodedEdgeSst encoded) {
  // One id serves the descriptor, the table's file name and the Bloom side-car, which keeps the
  // objects recognisable as a pair.
  const core::Uuid id = core::NodeId::new_v7();
  const std::string kind = inverse ? "edges-inv" : "edges-fwd";
  TableFileName file = level0_file(ns, core::format_node_id(id) + "-" + kind + "-" + std::string(edge_type) + ".csr");
  VELKOR_ASSIGN_OR_RETURN(std::optional<BuiltBloomSidecar> bloom,
                          build_bloom_sidecar(ns, id, kind, edge_type, encoded.bloom));

  PendingSst out;
  SstDescriptor& d = out.descriptor;
  d.id = id;
  d.kind = inverse ? SstKind::kEdgesInv : SstKind::kEdgesFwd;
  d.scope = std::string(edge_type);
  d.level = kFlushLevel;
  d.path = file.relative;
  // Must be read before the bytes are moved into the table object below, or the size would be
  // lost.
  d.size_bytes = encoded.bytes.size();
  d.row_count = encoded.edge_count;
  d.created_at = core::utc_now();
  d.min_key = encoded.min_key;
  d.max_key = encoded.max_key;
  d.min_lsn = encoded.min_lsn;
  d.max_lsn = encoded.max_lsn;
  d.schema_version_min = encoded.schema_version_min;
  d.schema_version_max = encoded.schema_version_max;
  EdgesStats stats;
  stats.key_count = encoded.key_count;
  stats.tombstone_count = encoded.tombstone_count;
  stats.degree_histogram.counts = encoded.degree_histogram.counts;
  stats.degree_histogram.max_degree = encoded.degree_histogram.max_degree;
  stats.degree_histogram.sum_degree = encoded.degree_histogram.sum_degree;
  d.kind_specific = stats;
  if (bloom) {
    d.bloom = bloom->descriptor;
    out.bloom = std::move(bloom->object);
  }
  // The last use of `encoded.bytes`, so they are moved and not copied.
  out.table = SstObject{file.path, make_shared_bytes(std::move(encoded.bytes))};
  return out;
}

}  // namespace velkor::storage
