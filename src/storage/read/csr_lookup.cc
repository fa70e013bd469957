// Snapshot::edge_lookup_via_csr and Snapshot::sorted_partners: the edges
// (or bare partner ids) of one node from the cached CSR block of the
// manifest version, merged with the memtable view. Table edges carry no
// properties on this path.
//
// A block covers every edge of a type, so building it costs far more than
// one node's read: the first reads of a version answer from the edge
// tables' own sorted index (the same answer), and the block is built once
// enough of them have asked for it.
#include <map>

#include "core/profile.h"
#include "storage/read/adjacency_builder.h"
#include "storage/read/edge_read_support.h"
#include "storage/read/snapshot.h"

namespace velkor::storage {
namespace {

using LivePartners = std::map<core::NodeId, std::pair<uint64_t, bool>>;

void merge_live(LivePartners& map, const core::NodeId& partner, uint64_t lsn, bool live) {
  auto [it, inserted] = map.try_emplace(partner, lsn, live);
  if (!inserted && it->second.first < lsn) it->second = {lsn, live};
}

}  // namespace

StorageResult<SharedCsr> Snapshot::csr_block(std::string_view edge_type, EdgeDirection direction) const {
  core::profile::ProfileSpan span("AdjacencyCache::get_or_build");
  return adjacency_cache_->get_or_build(AdjacencyKey{version(), std::string(edge_type), direction},
                                        [&] { return build_adjacency(*this, edge_type, direction); });
}

StorageResult<SharedCsr> Snapshot::csr_block_when_due(std::string_view edge_type, EdgeDirection direction) const {
  AdjacencyKey key{version(), std::string(edge_type), direction};
  if (SharedCsr hit = adjacency_cache_->get(key)) return hit;
  if (!adjacency_cache_->note_read_without_block(key)) return SharedCsr();
  return csr_block(edge_type, direction);
}

StorageResult<std::vector<EdgeRecord>> Snapshot::edge_lookup_via_csr(const core::NodeId& node,
                                                                     std::string_view edge_type,
                                                                     EdgeDirection direction) const {
  core::profile::ProfileSpan span("Snapshot::edge_lookup_via_csr");
  VELKOR_ASSIGN_OR_RETURN(SharedCsr block, csr_block_when_due(edge_type, direction));
  if (!block) return edge_lookup_in_tables(node, edge_type, direction, false);
  PartnerMerge merge;
  VELKOR_TRY(merge_mem_edges(*this, node, edge_type, direction, merge));
  if (auto range = csr_neighbors(*block, node)) {
    for (size_t j = 0; j < range->partners.size(); ++j) {
      const core::NodeId& partner = range->partners[j];
      uint64_t lsn = range->lsns[j];
      if (range->tombstones[j] != 0) {
        merge_partner_lww(merge, partner, lsn, std::nullopt);
        continue;
      }
      EdgeRecord record{std::string(edge_type), node, partner, lsn, {}};
      if (direction == EdgeDirection::kIn) std::swap(record.src, record.dst);
      merge_partner_lww(merge, partner, lsn, std::move(record));
    }
  }
  return live_edges(std::move(merge));
}

StorageResult<std::vector<core::NodeId>> Snapshot::sorted_partners(const core::NodeId& node,
                                                                   std::string_view edge_type,
                                                                   EdgeDirection direction) const {
  core::profile::ProfileSpan span("Snapshot::sorted_partners");
  LivePartners map;
  VELKOR_TRY(for_each_mem_entry(false, [&](const MemKey& key, const MemEntry& entry) -> StorageResult<void> {
    if (!key.is_edge() || key.edge_type != edge_type) return {};
    if ((direction == EdgeDirection::kOut ? key.src() : key.dst) != node) return {};
    merge_live(map, direction == EdgeDirection::kOut ? key.dst : key.src(), entry.lsn, entry.value.is_put());
    return {};
  }));

  SharedCsr block;
  if (adjacency_enabled() && adjacency_cache_) {
    VELKOR_ASSIGN_OR_RETURN(block, csr_block_when_due(edge_type, direction));
  }
  if (block) {
    if (auto range = csr_neighbors(*block, node)) {
      for (size_t j = 0; j < range->partners.size(); ++j) {
        merge_live(map, range->partners[j], range->lsns[j], range->tombstones[j] == 0);
      }
    }
  } else {
    for (size_t position :
         sst_candidates_for_key(sst_index(), ssts(), edge_table_kind(direction), edge_type, node.bytes())) {
      const SstDescriptor& table = ssts()[position];
      VELKOR_ASSIGN_OR_RETURN(bool may_hold, probe_sst_bloom(table, node));
      if (!may_hold) continue;
      VELKOR_ASSIGN_OR_RETURN(std::string path, sst_object_path(table.path));
      VELKOR_ASSIGN_OR_RETURN(std::shared_ptr<const EdgeSstReader> reader, fetch_edge_reader(path));
      VELKOR_ASSIGN_OR_RETURN(std::optional<EdgeSstLookup> found, edge_sst_lookup(*reader, node.bytes()));
      if (!found) continue;
      for (size_t i = 0; i < found->partners.size(); ++i) {
        merge_live(map, core::NodeId(found->partners[i]), found->lsns[i], !found->tombstones[i]);
      }
    }
  }
  std::vector<core::NodeId> out;
  for (const auto& [partner, version] : map) {
    if (version.second) out.push_back(partner);
  }
  return out;
}

}  // namespace velkor::storage
