#include "storage/read/adjacency_for_many.h"

#include "storage/manifest/loaded_manifest.h"
#include "storage/read/adjacency_builder.h"
#include "storage/read/snapshot.h"

namespace velkor::storage {

uint64_t edge_table_bytes(const Snapshot& snap, std::string_view edge_type, EdgeDirection direction) {
  uint64_t bytes = 0;
  for (size_t position : manifest_sst_index_lookup(snap.sst_index(), edge_table_kind(direction), edge_type)) {
    bytes += snap.ssts()[position].size_bytes;
  }
  return bytes;
}

StorageResult<std::optional<SharedCsr>> adjacency_for_many(const Snapshot& snap, std::string_view edge_type,
                                                           EdgeDirection direction, size_t nodes) {
  if (nodes < AdjacencyCache::reads_before_build(edge_table_bytes(snap, edge_type, direction))) {
    return std::optional<SharedCsr>();
  }
  VELKOR_ASSIGN_OR_RETURN(std::optional<SharedCsr> block, snap.exact_partner_block(edge_type, direction));
  return std::optional<SharedCsr>(block.value_or(nullptr));
}

StorageResult<std::optional<SharedCsr>> adjacency_when_due(const Snapshot& snap, std::string_view edge_type,
                                                           EdgeDirection direction) {
  const std::shared_ptr<AdjacencyCache>& cache = snap.adjacency_cache();
  if (!adjacency_enabled() || cache == nullptr) return std::optional<SharedCsr>(nullptr);
  AdjacencyKey key{adjacency_tables(snap, edge_type, direction), std::string(edge_type), direction};
  if (cache->get(key) == nullptr &&
      !cache->note_read_without_block(key, AdjacencyCache::reads_before_build(edge_table_bytes(snap, edge_type,
                                                                                               direction)))) {
    return std::optional<SharedCsr>();
  }
  VELKOR_ASSIGN_OR_RETURN(std::optional<SharedCsr> block, snap.exact_partner_block(edge_type, direction));
  return std::optional<SharedCsr>(block.value_or(nullptr));
}

std::optional<uint64_t> label_node_estimate(const Snapshot& snap, std::optional<std::string_view> label) {
  std::optional<uint32_t> label_id;
  if (label) {
    label_id = snap.label_dict().lookup(*label);
    if (!label_id) return 0;
  }
  uint64_t nodes = 0;
  for (size_t position : snap.all_node_sst_positions()) {
    const std::optional<LabelIndexDescriptor>& index = snap.ssts()[position].label_index;
    if (!index) return std::nullopt;
    if (!label_id) {
      nodes += index->posting_count;
      continue;
    }
    if (index->per_label_counts.size() != index->label_count) return std::nullopt;
    for (const auto& [id, count] : index->per_label_counts) {
      if (id == *label_id) nodes += count;
    }
  }
  return nodes;
}

}  // namespace velkor::storage
