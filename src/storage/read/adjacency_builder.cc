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
  // Two passes over the runs of one (key, partner): one counts them so that
  // the block's lists are reserved exactly (its budget charge counts their
  // capacities), one fills them.
  auto for_each_newest = [&](auto&& each) {
    for (size_t i = 0; i < merged.size();) {
      size_t best = i;
      size_t next = i + 1;
      for (; next < merged.size() && !pair_less(merged[i], merged[next]); ++next) {
        if (merged[next].lsn > merged[best].lsn) best = next;
      }
      each(merged[best]);
      i = next;
    }
  };
  uint64_t edges = 0;
  for_each_newest([&](const MergedEdge&) { ++edges; });
  if (edges > std::numeric_limits<uint32_t>::max()) {
    return core::Err(StorageError::invariant("adjacency block of " + std::to_string(edges) +
                                             " edges exceeds 32-bit offsets"));
  }

  CsrAdjacency block;
  block.edge_type = std::string(edge_type);
  block.manifest_version = snap.version();
  block.direction = direction;
  block.partners.reserve(edges);
  block.lsns.reserve(edges);
  block.tombstones.reserve(edges);
  block.offsets.reserve(1);
  block.offsets.push_back(0);
  uint32_t emitted = 0;
  for_each_newest([&](const MergedEdge& edge) {
    if (block.vertices.empty() || block.vertices.back() != edge.key) {
      if (!block.vertices.empty()) push_growing(block.offsets, emitted);
      push_growing(block.vertices, edge.key);
    }
    block.partners.push_back(edge.partner);
    block.lsns.push_back(edge.lsn);
    block.tombstones.push_back(edge.tombstone ? 1 : 0);
    ++emitted;
  });
  if (!block.vertices.empty()) push_growing(block.offsets, emitted);
  return block;
}

}  // namespace velkor::storage
