// Snapshot::edge_lookup_via_csr and Snapshot::sorted_partners: the edges
// (or bare partner ids) of one node from the cached CSR block of the
// manifest version, merged with the memtable view. Table edges carry no
// properties on this path. Snapshot::exact_partner_block hands out the
// block itself when it alone decides every node's partners.
//
// A block covers every edge of a type, so building it costs far more than
// one node's read: the first reads of a version answer from the edge
// tables' own sorted index (the same answer), and the block is built once
// enough of them have asked for it.
#include <algorithm>
#include <map>

#include "core/profile.h"
#include "storage/read/adjacency_builder.h"
#include "storage/read/edge_read_support.h"
#include "storage/read/mem_edge_index.h"
#include "storage/read/snapshot.h"

namespace velkor::storage {
namespace {

using LivePartners = std::map<core::NodeId, std::pair<uint64_t, bool>>;

void merge_live(LivePartners& map, const core::NodeId& partner, uint64_t lsn, bool live) {
  auto [it, inserted] = map.try_emplace(partner, lsn, live);
  if (!inserted && it->second.first < lsn) it->second = {lsn, live};
}

// The memtable's versions of `node`'s edges of one type and direction, the
// committed map before the staged one: key-range reads (outgoing) or the
// map's inverse index (incoming), never a walk of the whole memtable.
StorageResult<void> merge_mem_partners(const Snapshot& snap, const core::NodeId& node, std::string_view edge_type,
                                       EdgeDirection direction, LivePartners& map) {
  for (const std::shared_ptr<const MemMap>* mem : {&snap.view().memtable, &snap.view().staged_overlay}) {
    if (*mem == nullptr || (*mem)->empty()) continue;
    if (direction == EdgeDirection::kOut) {
      VELKOR_TRY(for_each_mem_out_edge(**mem, edge_type, node,
                                       [&](const MemKey& key, const MemEntry& entry) -> StorageResult<void> {
                                         merge_live(map, key.dst, entry.lsn, entry.value.is_put());
                                         return {};
                                       }));
      continue;
    }
    // A staged overlay is made for one read, so its index is not kept.
    bool committed = mem == &snap.view().memtable;
    std::shared_ptr<const MemInEdgeIndex> index =
        committed && snap.sst_cache() ? snap.sst_cache()->mem_in_edges.get(*mem, edge_type)
                                      : std::make_shared<const MemInEdgeIndex>(build_mem_in_edge_index(**mem, edge_type));
    for (auto it = std::lower_bound(index->begin(), index->end(), std::pair{node, core::NodeId()});
         it != index->end() && it->first == node; ++it) {
      const MemEntry* entry = (*mem)->find(MemKey::edge(std::string(edge_type), it->second, node));
      if (entry != nullptr) merge_live(map, it->second, entry->lsn, entry->value.is_put());
    }
  }
  return {};
}

// Whether a memtable map holds any edge key of `edge_type` (edge keys sort
// by type first).
bool mem_has_edge_type(const MemMap* mem, std::string_view edge_type) {
  if (mem == nullptr || mem->empty()) return false;
  auto it = mem->lower_bound(MemKey::edge(std::string(edge_type), core::NodeId(), core::NodeId()));
  return it.valid() && it.key().is_edge() && it.key().edge_type == edge_type;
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
  VELKOR_TRY(merge_mem_partners(*this, node, edge_type, direction, map));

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

StorageResult<std::optional<SharedCsr>> Snapshot::exact_partner_block(std::string_view edge_type,
                                                                      EdgeDirection direction) const {
  if (!adjacency_enabled() || !adjacency_cache_) return std::optional<SharedCsr>();
  if (mem_has_edge_type(view_.memtable.get(), edge_type) || mem_has_edge_type(view_.staged_overlay.get(), edge_type)) {
    return std::optional<SharedCsr>();
  }
  VELKOR_ASSIGN_OR_RETURN(SharedCsr block, csr_block(edge_type, direction));
  if (std::any_of(block->tombstones.begin(), block->tombstones.end(), [](uint8_t t) { return t != 0; })) {
    return std::optional<SharedCsr>();
  }
  return std::optional<SharedCsr>(std::move(block));
}

}  // namespace velkor::storage
