#include "storage/read/matched_edge_count.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "core/profile.h"
#include "storage/read/mem_edge_columns.h"
#include "storage/read/mem_edge_index.h"
#include "storage/read/partner_presence.h"
#include "storage/read/row_aligned_degrees.h"
#include "storage/read/snapshot.h"
#include "storage/read/spread_reads.h"

namespace velkor::storage {
namespace {

// The live `type` edges between live nodes where the committed memtable
// holds all of the type (no table of it, none staged): from the map's
// columns, kept across statements. None where that does not hold.
StorageResult<std::optional<uint64_t>> count_from_memory_columns(const Snapshot& snap, const std::string& type) {
  if (mem_has_edge_type(snap.view().staged_overlay.get(), type) ||
      !manifest_sst_index_lookup(snap.sst_index(), SstKind::kEdgesFwd, type).empty()) {
    return std::optional<uint64_t>();
  }
  VELKOR_ASSIGN_OR_RETURN(std::shared_ptr<const MemEdgeColumns> columns, committed_mem_edge_columns(snap, type));
  if (!columns) return std::optional<uint64_t>();
  core::profile::record("storage::matched_edge_count.memory_columns", 0);
  VELKOR_ASSIGN_OR_RETURN(std::vector<bool> present, partners_present(snap, columns->live_ends, std::nullopt));
  std::vector<core::NodeId> absent;
  for (size_t i = 0; i < present.size(); ++i) {
    if (!present[i]) absent.push_back(columns->live_ends[i]);
  }
  if (absent.empty()) return std::optional<uint64_t>(columns->live_count);
  auto live = [&](const core::NodeId& id) { return !std::binary_search(absent.begin(), absent.end(), id); };
  uint64_t count = 0;
  for (size_t i = 0; i < columns->pairs.size(); ++i) {
    const auto& [src, dst] = columns->pairs[i];
    count += columns->live[i] != 0 && live(src) && live(dst) ? 1 : 0;
  }
  return std::optional<uint64_t>(count);
}

}  // namespace

StorageResult<uint64_t> count_edges_between_live_nodes(const Snapshot& snap, std::span<const std::string> types) {
  std::vector<std::pair<core::NodeId, core::NodeId>> edges;
  uint64_t stored = 0;  // the types whose tables alone tell every end live
  for (const std::string& type : types) {
    // No version of the type in memory, and the stored degrees of both
    // directions with the node table's label counts show every end a live
    // node: the count is the type's live relationships, no id read.
    if (!mem_has_edge_type(snap.view().memtable.get(), type) &&
        !mem_has_edge_type(snap.view().staged_overlay.get(), type)) {
      VELKOR_ASSIGN_OR_RETURN(bool live, step_ends_all_live(snap, type, EdgeDirection::kOut, {}, {}));
      if (live) {
        core::profile::record("storage::matched_edge_count.ends_live_as_stored", 0);
        VELKOR_ASSIGN_OR_RETURN(uint64_t count, snap.count_edge_type(type));
        stored += count;
        continue;
      }
    }
    VELKOR_ASSIGN_OR_RETURN(std::optional<uint64_t> from_columns, count_from_memory_columns(snap, type));
    if (from_columns) {
      stored += *from_columns;
      continue;
    }
    VELKOR_ASSIGN_OR_RETURN(auto pairs, snap.live_edge_pairs(type));
    if (edges.empty()) {
      edges = std::move(pairs);
    } else {
      edges.insert(edges.end(), pairs.begin(), pairs.end());
    }
  }
  if (edges.empty()) return stored;
  // The ends once each: an edge list comes grouped by source, so a source
  // repeats its neighbour's and is dropped there before the sort.
  std::vector<core::NodeId> ends;
  ends.reserve(edges.size() + edges.size() / 4);
  for (size_t i = 0; i < edges.size(); ++i) {
    if (i == 0 || edges[i].first != edges[i - 1].first) ends.push_back(edges[i].first);
    ends.push_back(edges[i].second);
  }
  sort_unique_ids(snap, ends);
  VELKOR_ASSIGN_OR_RETURN(std::vector<bool> present, partners_present(snap, ends, std::nullopt));
  // Most often every end is a live node; only the edges that touch one of
  // the few absent ends are looked at again.
  std::vector<core::NodeId> absent;
  for (size_t i = 0; i < ends.size(); ++i) {
    if (!present[i]) absent.push_back(ends[i]);
  }
  if (absent.empty()) return stored + static_cast<uint64_t>(edges.size());
  auto live = [&](const core::NodeId& id) { return !std::binary_search(absent.begin(), absent.end(), id); };
  uint64_t count = stored;
  for (const auto& [src, dst] : edges) count += live(src) && live(dst) ? 1 : 0;
  return count;
}

}  // namespace velkor::storage
