#include "storage/read/adjacency_builder.h"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "core/profile.h"
#include "storage/read/snapshot.h"

namespace velkor::storage {
namespace {

// Grows a list the way the budget charge assumes: to twice its capacity,
// at least 4.
template <class T>
void push_growing(std::vector<T>& list, T value) {
  if (list.size() == list.capacity()) list.reserve(std::max<size_t>(list.capacity() * 2, 4));
  list.push_back(std::move(value));
}

// One table edge in merge order (ascending table position, then the
// table's own order).
struct MergedEdge {
  core::NodeId key;
  core::NodeId partner;
  uint64_t lsn = 0;
  bool tombstone = false;
};

bool pair_less(const MergedEdge& a, const MergedEdge& b) {
  return a.key != b.key ? a.key < b.key : a.partner < b.partner;
}

}  // namespace

StorageResult<CsrAdjacency> build_adjacency(const Snapshot& snap, std::string_view edge_type,
                                            EdgeDirection direction) {
  core::profile::ProfileSpan span("adjacency::build_adjacency");
  // Every table edge in merge order; tables hold their edges sorted by
  // (key, partner), so with one table (or tables over disjoint ranges) no
  // sort is needed at all.
  std::vector<MergedEdge> merged;
  bool sorted = true;
  for (size_t position : manifest_sst_index_lookup(snap.sst_index(), edge_table_kind(direction), edge_type)) {
    VELKOR_ASSIGN_OR_RETURN(std::string path, snap.sst_object_path(snap.ssts()[position].path));
    VELKOR_ASSIGN_OR_RETURN(SharedBytes bytes, snap.fetch_object_inner(path));
    VELKOR_ASSIGN_OR_RETURN(EdgeSstReader reader, open_edge_sst(std::move(bytes)));
    VELKOR_ASSIGN_OR_RETURN(std::vector<ScannedEdge> scanned, scan_edge_sst(reader));
    merged.reserve(merged.size() + scanned.size());
    for (const ScannedEdge& e : scanned) {
      MergedEdge edge{core::NodeId(e.key), core::NodeId(e.partner), e.lsn, e.tombstone};
      if (sorted && !merged.empty() && !pair_less(merged.back(), edge)) sorted = false;
      merged.push_back(edge);
    }
  }
  // Stable, so that within one (key, partner) run merge order remains: the
  // first version with the greatest LSN wins, as a strictly-greater rule
  // applied in merge order keeps it.
  if (!sorted) std::stable_sort(merged.begin(), merged.end(), pair_less);
  std::vector<std::pair<std::pair<core::NodeId, core::NodeId>, std::pair<uint64_t, bool>>> edges;
  edges.reserve(merged.size());
  for (size_t i = 0; i < merged.size();) {
    size_t best = i;
    size_t next = i + 1;
    for (; next < merged.size() && !pair_less(merged[i], merged[next]); ++next) {
      if (merged[next].lsn > merged[best].lsn) best = next;
    }
    edges.push_back({{merged[best].key, merged[best].partner}, {merged[best].lsn, merged[best].tombstone}});
    i = next;
  }
  merged = {};
  if (edges.size() > std::numeric_limits<uint32_t>::max()) {
    return core::Err(StorageError::invariant("adjacency block of " + std::to_string(edges.size()) +
                                             " edges exceeds 32-bit offsets"));
  }

  CsrAdjacency block;
  block.edge_type = std::string(edge_type);
  block.manifest_version = snap.version();
  block.direction = direction;
  block.partners.reserve(edges.size());
  block.lsns.reserve(edges.size());
  block.tombstones.reserve(edges.size());
  block.offsets.reserve(1);
  block.offsets.push_back(0);
  uint32_t emitted = 0;
  for (const auto& [pair, version] : edges) {
    if (block.vertices.empty() || block.vertices.back() != pair.first) {
      if (!block.vertices.empty()) push_growing(block.offsets, emitted);
      push_growing(block.vertices, pair.first);
    }
    block.partners.push_back(pair.second);
    block.lsns.push_back(version.first);
    block.tombstones.push_back(version.second ? 1 : 0);
    ++emitted;
  }
  if (!block.vertices.empty()) push_growing(block.offsets, emitted);
  return block;
}

}  // namespace velkor::storage
