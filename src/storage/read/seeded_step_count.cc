#include "storage/read/seeded_step_count.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "core/profile.h"
#include "storage/read/adjacency_degrees.h"
#include "storage/read/label_nodes_in_place.h"
#include "storage/read/mem_node_versions.h"
#include "storage/read/mem_node_walk.h"
#include "storage/read/partner_presence.h"
#include "storage/read/row_aligned_degrees.h"
#include "storage/read/snapshot.h"

namespace velkor::storage {
namespace {

// Whether a memtable node version ends a row: live, with the label.
StorageResult<bool> mem_node_ends_row(const Snapshot& snapshot, const MemNodeVersions* versions,
                                      const core::NodeId& id, const MemEntry& entry,
                                      std::optional<std::string_view> label) {
  if (entry.value.is_tombstone()) return false;
  if (!label) return true;
  if (const NodeRecord* kept = versions != nullptr ? versions->record_of(id, entry) : nullptr) {
    return kept->has_label(*label);
  }
  VELKOR_ASSIGN_OR_RETURN(std::optional<NodeRecord> record, snapshot.decode_mem_node(id, entry));
  return record && record->has_label(*label);
}

}  // namespace

StorageResult<std::optional<uint64_t>> seeded_step_count(const Snapshot& snapshot,
                                                         std::span<const core::NodeId> sources,
                                                         std::string_view edge_type, EdgeDirection direction,
                                                         std::optional<std::string_view> partner_label) {
  using Out = std::optional<uint64_t>;
  core::profile::ProfileSpan span("storage::seeded_step_count");
  if (snapshot.view().staged_overlay != nullptr && !snapshot.view().staged_overlay->empty()) return Out();
  const std::vector<size_t> node_tables = snapshot.all_node_sst_positions();
  if (node_tables.size() != 1) return Out();
  if (partner_label) {
    const std::string labels[1] = {std::string(*partner_label)};
    if (!every_row_carries(snapshot, snapshot.ssts()[node_tables.front()], labels)) return Out();
  }
  const EdgeDirection back = direction == EdgeDirection::kOut ? EdgeDirection::kIn : EdgeDirection::kOut;
  // The step's table decoded, to refuse a pair listed twice.
  VELKOR_ASSIGN_OR_RETURN(std::optional<PackedNodeDegrees> mine,
                          read_packed_node_degrees(snapshot, edge_type, direction, /*decode_partners=*/true,
                                                   /*tables_only=*/true));
  if (!mine) return Out();
  VELKOR_ASSIGN_OR_RETURN(std::optional<PackedNodeDegrees> theirs,
                          read_packed_node_degrees(snapshot, edge_type, back, /*decode_partners=*/false,
                                                   /*tables_only=*/true));
  if (!theirs || theirs->edge_count() != mine->edge_count()) return Out();
  VELKOR_ASSIGN_OR_RETURN(std::optional<uint64_t> strays, table_partner_strays(snapshot, edge_type, direction));
  if (!strays || *strays != 0) return Out();

  const MemMap* mem = snapshot.view().memtable.get();
  const bool in_memory = mem != nullptr && !mem->empty();
  // A memtable too large to keep its decoded records is weighed by
  // listing the partners instead: this count reads all of it.
  if (in_memory && mem->size() > MemNodeVersionsCache::kMostCachedEntries) return Out();
  // The map's records decoded once and kept (a build after a commit
  // decodes only what the commit changed).
  std::shared_ptr<const MemNodeVersions> versions;
  if (in_memory && partner_label) {
    VELKOR_ASSIGN_OR_RETURN(versions, committed_mem_node_versions(snapshot));
  }
  // A memtable node the tables list as a partner must still end a row.
  if (versions) {
    for (const MemNodeVersions::Version& version : versions->versions) {
      const bool ends = version.record != nullptr && version.record->has_label(*partner_label);
      if (!ends && key_position(*theirs, version.id)) return Out();
    }
  } else if (in_memory) {
    // Without a label only a tombstone takes a partner away.
    bool refused = false;
    VELKOR_TRY(walk_mem_nodes(*mem, [&](const core::NodeId& id, const MemEntry& entry) -> StorageResult<void> {
      refused = refused || (entry.value.is_tombstone() && key_position(*theirs, id));
      return {};
    }));
    if (refused) return Out();
  }

  std::vector<core::NodeId> ascending(sources.begin(), sources.end());
  std::sort(ascending.begin(), ascending.end());
  uint64_t count = 0;
  for (const core::NodeId& source : ascending) {
    if (std::optional<size_t> at = key_position(*mine, source)) count += mine->degree(*at);
  }
  // The memtable's relationships at the sources: a put no table holds adds
  // a row (as often as the sources name its source end) when its partner
  // ends one.
  const SstDescriptor& node_table = snapshot.ssts()[node_tables.front()];
  std::vector<std::pair<core::NodeId, uint64_t>> undecided;  // for a lookup
  const bool source_is_src = direction == EdgeDirection::kOut;
  for (const MemEdge& edge : memtable_edges_of_type(snapshot, edge_type)) {
    const core::NodeId& at = source_is_src ? edge.src : edge.dst;
    const core::NodeId& other = source_is_src ? edge.dst : edge.src;
    auto [first, last] = std::equal_range(ascending.begin(), ascending.end(), at);
    if (first == last) continue;
    // Only the tables' listing tells whether they hold the pair.
    const bool listed = key_position(*theirs, other).has_value();
    if (listed && key_position(*mine, at)) return Out();
    if (!edge.put) continue;
    const auto times = static_cast<uint64_t>(last - first);
    // The partner's memtable version, when newer than every row; else a
    // partner the tables list is a live row with the label.
    const MemEntry* entry = mem->find(MemKey::node(other));
    if (entry != nullptr && node_table.max_lsn < entry->lsn) {
      VELKOR_ASSIGN_OR_RETURN(bool ends, mem_node_ends_row(snapshot, versions.get(), other, *entry, partner_label));
      if (ends) count += times;
    } else if (entry == nullptr && listed) {
      count += times;
    } else {
      undecided.emplace_back(other, times);
    }
  }
  if (!undecided.empty()) {
    std::vector<core::NodeId> others;
    others.reserve(undecided.size());
    for (const auto& [other, times] : undecided) others.push_back(other);
    std::sort(others.begin(), others.end());
    others.erase(std::unique(others.begin(), others.end()), others.end());
    VELKOR_ASSIGN_OR_RETURN(std::vector<bool> present, partners_present(snapshot, others, partner_label));
    for (const auto& [other, times] : undecided) {
      const size_t k = static_cast<size_t>(std::lower_bound(others.begin(), others.end(), other) - others.begin());
      if (present[k]) count += times;
    }
  }
  core::profile::record("storage::seeded_step_count.degrees", 0);
  return Out(count);
}

}  // namespace velkor::storage
