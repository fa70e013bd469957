// The choice between the two edge-read paths: the CSR adjacency cache when
// adjacency is on, the snapshot carries the cache and the caller does not
// need properties; the edge tables otherwise.
#include "storage/read/snapshot.h"

namespace velkor::storage {

StorageResult<std::vector<EdgeRecord>> Snapshot::out_edges(std::string_view edge_type, const core::NodeId& node,
                                                           bool with_properties) const {
  if (!with_properties && adjacency_enabled() && adjacency_cache_) {
    return edge_lookup_via_csr(node, edge_type, EdgeDirection::kOut);
  }
  return edge_lookup_via_sst(node, edge_type, EdgeDirection::kOut);
}

StorageResult<std::vector<EdgeRecord>> Snapshot::in_edges(std::string_view edge_type, const core::NodeId& node,
                                                          bool with_properties) const {
  if (!with_properties && adjacency_enabled() && adjacency_cache_) {
    return edge_lookup_via_csr(node, edge_type, EdgeDirection::kIn);
  }
  return edge_lookup_via_sst(node, edge_type, EdgeDirection::kIn);
}

StorageResult<std::vector<EdgeRecord>> Snapshot::expand_neighbors(const core::NodeId& node, std::string_view edge_type,
                                                                  uint8_t direction, bool with_properties) const {
  if (direction == 0) return out_edges(edge_type, node, with_properties);
  if (direction == 1) return in_edges(edge_type, node, with_properties);
  VELKOR_ASSIGN_OR_RETURN(std::vector<EdgeRecord> out, out_edges(edge_type, node, with_properties));
  VELKOR_ASSIGN_OR_RETURN(std::vector<EdgeRecord> in, in_edges(edge_type, node, with_properties));
  // A self-loop is one relationship: the outgoing list already holds it.
  for (EdgeRecord& record : in) {
    if (record.src != node || record.dst != node) out.push_back(std::move(record));
  }
  return out;
}

}  // namespace velkor::storage
