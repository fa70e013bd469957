#include "storage/read/matched_edge_count.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "core/profile.h"
#include "storage/read/mem_edge_index.h"
#include "storage/read/partner_presence.h"
#include "storage/read/row_aligned_degrees.h"
#include "storage/read/snapshot.h"
#include "storage/read/spread_reads.h"

namespace velkor::storage {
namespace {

// Sorts `ids` and drops repeats: a long list in up to 16 parts sorted on
// the scan threads, then merged pairwise.
void sort_unique(const Snapshot& snap, std::vector<core::NodeId>& ids) {
  constexpr size_t kMinPart = size_t{1} << 16;
  constexpr size_t kMostParts = 16;
  const size_t parts = std::min(kMostParts, ids.size() / kMinPart);
  if (parts < 2) {
    std::sort(ids.begin(), ids.end());
  } else {
    const size_t part = (ids.size() + parts - 1) / parts;
    auto at = [&](size_t i) { return ids.begin() + static_cast<std::ptrdiff_t>(std::min(i, ids.size())); };
    spread_reads(snap, parts, [&](size_t p) { std::sort(at(p * part), at((p + 1) * part)); });
    for (size_t width = part; width < ids.size(); width *= 2) {
      for (size_t start = 0; start + width < ids.size(); start += 2 * width) {
        std::inplace_merge(at(start), at(start + width), at(start + 2 * width));
      }
    }
  }
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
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
  sort_unique(snap, ends);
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
