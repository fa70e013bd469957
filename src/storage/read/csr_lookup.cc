// Snapshot::edge_lookup_via_csr and Snapshot::sorted_partners: the edges
// (or bare partner ids) of one node from the cached CSR block of the
// snapshot's tables of the type and direction, merged with the memtable
// view. Table edges carry no
// properties on this path. Snapshot::exact_partner_block hands out the
// block itself when it alone decides every node's partners.
//
// A block covers every edge of a type, so building it costs far more than
// one node's read: the first reads of a version answer from the edge
// tables' own sorted index (the same answer), and the block is built once
// enough of them have asked for it. A read of many nodes at once builds it
// straight away (adjacency_for_many.h).
#include <algorithm>
#include <map>

#include "core/profile.h"
#include "storage/read/adjacency_builder.h"
#include "storage/read/edge_read_support.h"
#include "storage/read/mem_edge_index.h"
#include "storage/read/merged_partner_block.h"
#include "storage/read/partner_ranged_read.h"
#include "storage/read/snapshot.h"

namespace velkor::storage {
namespace {


// The versions of one node's edges met so far (memtable first, then
// tables), the newest of each partner winning and, among equal LSNs, the
// first met. Kept in a flat list and reduced once: a hub has thousands of
// partners, and an ordered map cost an allocation for each.
class PartnerVersions {
 public:
  void add(const core::NodeId& partner, uint64_t lsn, bool live) {
    all_.push_back(Version{partner, lsn, all_.size(), live});
  }

  // The newest version of each partner, ascending by partner.
  const PartnerVersions& reduce() {
    bool ascending = true;  // one table's partners, and nothing else, come sorted
    for (size_t i = 1; i < all_.size() && ascending; ++i) ascending = all_[i - 1].partner < all_[i].partner;
    if (ascending) return *this;
    std::sort(all_.begin(), all_.end(), [](const Version& a, const Version& b) {
      if (!(a.partner == b.partner)) return a.partner < b.partner;
      if (a.lsn != b.lsn) return a.lsn > b.lsn;
      return a.order < b.order;
    });
    size_t kept = 0;
    for (size_t i = 0; i < all_.size(); ++i) {
      if (kept > 0 && all_[kept - 1].partner == all_[i].partner) continue;
      all_[kept++] = all_[i];
    }
    all_.resize(kept);
    return *this;
  }

  // REQUIRES: reduce() since the last add.
  std::vector<core::NodeId> live_ids() const {
    std::vector<core::NodeId> out;
    out.reserve(all_.size());
    for (const Version& version : all_) {
      if (version.live) out.push_back(version.partner);
    }
    return out;
  }

  // REQUIRES: reduce() since the last add.
  LivePartners as_map() const {
    LivePartners out;
    for (const Version& version : all_) out.emplace_hint(out.end(), version.partner, std::pair(version.lsn, version.live));
    return out;
  }

 private:
  struct Version {
    core::NodeId partner;
    uint64_t lsn;
    size_t order;
    bool live;
  };
  std::vector<Version> all_;
};

// The memtable's versions of `node`'s edges of one type and direction, the
// committed map before the staged one: key-range reads (outgoing) or the
// map's inverse index (incoming), never a walk of the whole memtable.
StorageResult<void> merge_mem_partners(const Snapshot& snap, const core::NodeId& node, std::string_view edge_type,
                                       EdgeDirection direction, PartnerVersions& versions) {
  for (const std::shared_ptr<const MemMap>* mem : {&snap.view().memtable, &snap.view().staged_overlay}) {
    if (*mem == nullptr || (*mem)->empty()) continue;
    if (direction == EdgeDirection::kOut) {
      VELKOR_TRY(for_each_mem_out_edge(**mem, edge_type, node,
                                       [&](const MemKey& key, const MemEntry& entry) -> StorageResult<void> {
                                         versions.add(key.dst, entry.lsn, entry.value.is_put());
                                         return {};
                                       }));
      continue;
    }
    bool committed = mem == &snap.view().memtable;
    if (!committed && snap.view().staged_in_edges) {
      VELKOR_TRY(for_each_reversed_in_edge(*snap.view().staged_in_edges, edge_type, node,
                                           [&](const MemKey& key, const MemEntry& entry) -> StorageResult<void> {
                                             versions.add(key.src(), entry.lsn, entry.value.is_put());
                                             return {};
                                           }));
      continue;
    }
    std::shared_ptr<const MemInEdgeIndex> index =
        committed && snap.sst_cache() ? snap.sst_cache()->mem_in_edges.get(*mem, edge_type)
                                      : std::make_shared<const MemInEdgeIndex>(build_mem_in_edge_index(**mem, edge_type));
    for (auto it = std::lower_bound(index->begin(), index->end(), std::pair{node, core::NodeId()});
         it != index->end() && it->first == node; ++it) {
      const MemEntry* entry = (*mem)->find(MemKey::edge(std::string(edge_type), it->second, node));
      if (entry != nullptr) versions.add(it->second, entry->lsn, entry->value.is_put());
    }
  }
  return {};
}

std::vector<core::NodeId> live_partner_ids(const LivePartners& map) {
  std::vector<core::NodeId> out;
  for (const auto& [partner, version] : map) {
    if (version.second) out.push_back(partner);
  }
  return out;
}

// The versions of `node`'s edges that one table holds, read whole (the
// table from the byte cache or fetched), handed to add(partner, lsn, live).
template <class Add>
StorageResult<void> merge_whole_table(const Snapshot& snap, const SstDescriptor& table, const core::NodeId& node,
                                      const Add& add) {
  VELKOR_ASSIGN_OR_RETURN(std::string path, snap.sst_object_path(table.path));
  VELKOR_ASSIGN_OR_RETURN(std::shared_ptr<const EdgeSstReader> reader, snap.fetch_edge_reader(table, path));
  VELKOR_ASSIGN_OR_RETURN(std::optional<EdgeSstLookup> found, edge_sst_lookup(*reader, node.bytes()));
  if (!found) return {};
  for (size_t i = 0; i < found->partners.size(); ++i) {
    add(core::NodeId(found->partners[i]), found->lsns[i], !found->tombstones[i]);
  }
  return {};
}

// The versions the edge tables that may hold `node` add to `versions`.
// Large tables are read by ranges where they can be: what they hold (live
// versions without exact LSNs) goes to `ranged`, and the tables that held
// any to `ranged_tables`.
StorageResult<void> merge_table_partners(const Snapshot& snap, const core::NodeId& node, std::string_view edge_type,
                                         EdgeDirection direction, PartnerVersions& versions,
                                         std::vector<RangedPartners>& ranged,
                                         std::vector<const SstDescriptor*>& ranged_tables) {
  return visit_edge_tables(
      snap, node, edge_type, direction, /*without_property_streams=*/false,
      [&](const SstDescriptor& table, RangedPartners found) {
        ranged.push_back(std::move(found));
        ranged_tables.push_back(&table);
      },
      [&](const SstDescriptor& table) {
        return merge_whole_table(snap, table, node, [&](const core::NodeId& partner, uint64_t lsn, bool live) {
          versions.add(partner, lsn, live);
        });
      });
}

}  // namespace

std::optional<std::vector<core::NodeId>> resolve_ranged_partners(const LivePartners& exact,
                                                                 const std::vector<RangedPartners>& ranged) {
  if (ranged.empty()) return live_partner_ids(exact);
  if (exact.empty() && ranged.size() == 1) return ranged.front().partners;
  std::vector<core::NodeId> out = live_partner_ids(exact);
  struct Verdict {
    bool live = false;
    bool unordered = false;
  };
  std::map<core::NodeId, Verdict> against_tombstones;
  for (const RangedPartners& table : ranged) {
    for (const core::NodeId& partner : table.partners) {
      auto it = exact.find(partner);
      if (it == exact.end() || it->second.second) {
        out.push_back(partner);
        continue;
      }
      uint64_t tombstone = it->second.first;
      Verdict& verdict = against_tombstones[partner];
      if (table.min_lsn > tombstone) verdict.live = true;
      else if (table.max_lsn >= tombstone) verdict.unordered = true;
    }
  }
  for (const auto& [partner, verdict] : against_tombstones) {
    if (verdict.live) out.push_back(partner);
    else if (verdict.unordered) return std::nullopt;
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

StorageResult<SharedCsr> Snapshot::csr_block(std::string_view edge_type, EdgeDirection direction) const {
  core::profile::ProfileSpan span("AdjacencyCache::get_or_build");
  return adjacency_cache_->get_or_build(AdjacencyKey{adjacency_tables(*this, edge_type, direction),
                                                     std::string(edge_type), direction},
                                        [&] { return build_adjacency(*this, edge_type, direction); });
}

StorageResult<SharedCsr> Snapshot::csr_block_when_due(std::string_view edge_type, EdgeDirection direction) const {
  AdjacencyKey key{adjacency_tables(*this, edge_type, direction), std::string(edge_type), direction};
  if (SharedCsr hit = adjacency_cache_->get(key)) return hit;
  uint64_t table_bytes = 0;
  for (size_t position : manifest_sst_index_lookup(sst_index(), edge_table_kind(direction), edge_type)) {
    table_bytes += ssts()[position].size_bytes;
  }
  if (!adjacency_cache_->note_read_without_block(key, AdjacencyCache::reads_before_build(table_bytes))) {
    return SharedCsr();
  }
  core::profile::ProfileSpan span("AdjacencyCache::get_or_build");
  return adjacency_cache_->get_or_build(key, [&] { return build_adjacency(*this, edge_type, direction); });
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
  PartnerVersions versions;
  VELKOR_TRY(merge_mem_partners(*this, node, edge_type, direction, versions));

  SharedCsr block;
  if (adjacency_enabled() && adjacency_cache_) {
    VELKOR_ASSIGN_OR_RETURN(block, csr_block_when_due(edge_type, direction));
  }
  if (block) {
    if (auto range = csr_neighbors(*block, node)) {
      for (size_t j = 0; j < range->partners.size(); ++j) {
        versions.add(range->partners[j], range->lsns[j], range->tombstones[j] == 0);
      }
    }
    return versions.reduce().live_ids();
  }
  std::vector<RangedPartners> ranged;
  std::vector<const SstDescriptor*> ranged_tables;
  VELKOR_TRY(merge_table_partners(*this, node, edge_type, direction, versions, ranged, ranged_tables));
  if (ranged.empty()) return versions.reduce().live_ids();
  LivePartners map = versions.reduce().as_map();
  if (std::optional<std::vector<core::NodeId>> decided = resolve_ranged_partners(map, ranged)) {
    return std::move(*decided);
  }
  // A version elsewhere falls inside a ranged table's LSN range: only the
  // table's own LSNs can order them, so the ranged tables that held any are
  // read whole (the others' exact versions are already in `map`).
  for (const SstDescriptor* table : ranged_tables) {
    VELKOR_TRY(merge_whole_table(*this, *table, node, [&](const core::NodeId& partner, uint64_t lsn, bool live) {
      auto [it, inserted] = map.try_emplace(partner, lsn, live);
      if (!inserted && it->second.first < lsn) it->second = {lsn, live};
    }));
  }
  return live_partner_ids(map);
}

StorageResult<std::optional<SharedCsr>> Snapshot::exact_partner_block(std::string_view edge_type,
                                                                      EdgeDirection direction) const {
  if (!adjacency_enabled() || !adjacency_cache_) return std::optional<SharedCsr>();
  if (mem_has_edge_type(view_.staged_overlay.get(), edge_type)) return std::optional<SharedCsr>();
  VELKOR_ASSIGN_OR_RETURN(SharedCsr block, csr_block(edge_type, direction));
  // Committed edges of the type, or tombstones among the tables' versions:
  // the block with both worked in, kept for this memtable map.
  if (mem_has_edge_type(view_.memtable.get(), edge_type) ||
      std::any_of(block->tombstones.begin(), block->tombstones.end(), [](uint8_t t) { return t != 0; })) {
    VELKOR_ASSIGN_OR_RETURN(block, merged_partner_block(*this, edge_type, direction, block));
  }
  return std::optional<SharedCsr>(std::move(block));
}

}  // namespace velkor::storage
