/*
 * Decides whether a read of edge partners gets one whole adjacency block or goes node by node, and
 * estimates node counts from table descriptors. Both block functions turn the edge tables' byte
 * size into a threshold of reads: one compares it with the caller's node count, the other with
 * reads counted in the snapshot's adjacency cache. Past the threshold, both ask the snapshot for
 * the exact block.
 */
#include "storage/read/adjacency_for_many.h"

#include <algorithm>
#include <variant>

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
  // An absent block becomes a present optional holding null, which callers can tell from the empty
  // optional returned for too few nodes.
  return std::optional<SharedCsr>(block.value_or(nullptr));
}

StorageResult<std::optional<SharedCsr>> adjacency_when_due(const Snapshot& snap, std::string_view edge_type,
                                                           EdgeDirection direction) {
  const std::shared_ptr<AdjacencyCache>& cache = snap.adjacency_cache();
  // Without a cache no reads can be counted, so the answer is a final null; an empty optional
  // would have the caller ask again at each node.
  if (!adjacency_enabled() || cache == nullptr) return std::optional<SharedCsr>(nullptr);
  AdjacencyKey key{adjacency_tables(snap, edge_type, direction), std::string(edge_type), direction};
  // The short circuit counts a read only when no block is held: with a threshold of 3, two calls
  // return nothing and the third goes on to the block.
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
    // A label missing from the dictionary gives a known zero, not an unknown estimate.
    if (!label_id) return 0;
  }
  uint64_t nodes = 0;
  for (size_t position : snap.all_node_sst_positions()) {
    const SstDescriptor& table = snap.ssts()[position];
    const std::optional<LabelIndexDescriptor>& index = table.label_index;
    if (!index) {
      // A later flush's table of deletions alone (written without a label
      // index) holds no node; one of changes is counted whole, under any
      // label: an estimate, a little over, rather than none at all.
      const auto* stats = std::get_if<NodesStats>(&table.kind_specific);
      if (stats == nullptr) return std::nullopt;
      // The min keeps the unsigned subtraction from wrapping: 10 rows with 3 tombstones add 7,
      // with 12 they add 0.
      nodes += table.row_count - std::min(table.row_count, stats->tombstone_count);
      continue;
    }
    if (!label_id) {
      nodes += index->posting_count;
      continue;
    }
    // With an incomplete list, a label left out would pass for one without nodes, so the whole
    // estimate is given up.
    if (index->per_label_counts.size() != index->label_count) return std::nullopt;
    for (const auto& [id, count] : index->per_label_counts) {
      if (id == *label_id) nodes += count;
    }
  }
  return nodes;
}

}  // namespace velkor::storage
