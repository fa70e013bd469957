// File: storage/read/edge_columns_kept.h
//
// The merges of an edge type's sources that scan_edge_type_columns keeps
// in the adjacency cache (edge_type_columns.h): its ends and each
// property's column, each under a key naming the type, direction, tables
// and (kept_merge_key) the committed memtable map the merge read, or
// (tables_merge_key) none: the tables' merge alone, which outlives every
// commit that leaves the type's tables as they are and is what a
// memtable's versions are folded over (edge_columns_fold.h).
//
// Thread safety: as the adjacency cache.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "storage/read/adjacency_cache.h"
#include "storage/read/edge_type_columns.h"

namespace velkor::storage {

class Snapshot;

struct KeptEnds {
  std::vector<core::NodeId> keys;
  std::vector<uint64_t> offsets;
  std::vector<core::NodeId> partners;
  uint64_t edge_count = 0;
};

struct KeptColumn {
  EdgeColumn column;
  uint64_t edge_count = 0;
};

// A kept merge's parts, shared.
struct KeptParts {
  std::shared_ptr<const KeptEnds> ends;
  std::vector<std::shared_ptr<const KeptColumn>> columns;  // per property asked
};

// The keys' common part for the merge over the snapshot's memtable map;
// none when the merge cannot be kept (staged writes, no adjacency cache).
std::optional<std::string> kept_merge_key(const Snapshot& snapshot, std::string_view edge_type,
                                          EdgeDirection direction, std::span<const size_t> positions);
// The keys' common part for the merge of the tables alone.
std::string tables_merge_key(const Snapshot& snapshot, std::string_view edge_type, EdgeDirection direction,
                             std::span<const size_t> positions);

// The kept merge answering the scan (ends copied when `ends`, or shared
// as `shared_ends` with `share_ends`), when every part asked is kept.
std::optional<EdgeTypeColumns> from_kept_merge(AdjacencyCache& cache, const std::string& merge,
                                               std::span<const std::string> properties, bool ends,
                                               bool share_ends = false);
// Keeps a copy of `out` as the merge `merge`.
void keep_merge(AdjacencyCache& cache, const std::string& merge, const EdgeTypeColumns& out,
                std::span<const std::string> properties);

// The kept parts of `merge`, shared, when every part asked is kept.
std::optional<KeptParts> kept_parts(AdjacencyCache& cache, const std::string& merge,
                                    std::span<const std::string> properties);
// Keeps `out` (moved, not copied) as the merge `merge` and hands its parts back.
KeptParts keep_parts(AdjacencyCache& cache, const std::string& merge, EdgeTypeColumns out,
                     std::span<const std::string> properties);

}  // namespace velkor::storage
