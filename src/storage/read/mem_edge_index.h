// File: storage/read/mem_edge_index.h
//
// The edge reads of the memtable are key-range reads: the outgoing edges of
// a node are one range of the map (type, source, then destination), and the
// incoming ones come from an inverse index of one edge type's
// (destination, source) pairs over one immutable memtable map, built once
// per map and type and kept while that map is in use.
//
// MemInEdgeIndexes holds the last few inverse indexes built (kKept). An
// entry names its map by a weak reference, so it never keeps a map alive
// and never answers for another map that reuses a dropped one's address.
//
// Thread safety: every method may be called from any thread; the mutex is a
// leaf lock, and indexes are built outside it.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/node_id.h"
#include "storage/memtable/memtable.h"
#include "storage/read/kept_builds.h"

namespace velkor::storage {

// (destination, source) of every `type` edge key of a map, ascending.
using MemInEdgeIndex = std::vector<std::pair<core::NodeId, core::NodeId>>;

MemInEdgeIndex build_mem_in_edge_index(const MemMap& map, std::string_view type);

// Whether `mem` (null for none) holds any edge key of `type`.
bool mem_has_edge_type(const MemMap* mem, std::string_view type);

// Calls fn(key, entry) for the `type` edge keys of `map` whose source is
// `node`, in key order.
template <class Fn>
auto for_each_mem_out_edge(const MemMap& map, std::string_view type, const core::NodeId& node, Fn&& fn)
    -> decltype(fn(std::declval<const MemKey&>(), std::declval<const MemEntry&>())) {
  for (auto it = map.lower_bound(MemKey::edge(std::string(type), node, core::NodeId())); it.valid(); it.next()) {
    const MemKey& key = it.key();
    if (!key.is_edge() || key.edge_type != type || key.src() != node) break;
    auto status = fn(key, it.value());
    if (!status.ok()) return status;
  }
  return {};
}

// Calls fn(key, entry) for the `type` edge keys whose destination is `node`,
// from a map of reversed keys (ReadView::staged_in_edges), each key given
// the right way round, in source order.
template <class Fn>
auto for_each_reversed_in_edge(const MemMap& reversed, std::string_view type, const core::NodeId& node, Fn&& fn)
    -> decltype(fn(std::declval<const MemKey&>(), std::declval<const MemEntry&>())) {
  return for_each_mem_out_edge(reversed, type, node, [&](const MemKey& key, const MemEntry& entry) {
    return fn(MemKey::edge(key.edge_type, key.dst, key.src()), entry);
  });
}

class MemInEdgeIndexes {
 public:
  static constexpr size_t kKept = 4;

  std::shared_ptr<const MemInEdgeIndex> get(const std::shared_ptr<const MemMap>& map, std::string_view type);
  // The kept index of (map, type), or null; never builds one.
  std::shared_ptr<const MemInEdgeIndex> find(const std::shared_ptr<const MemMap>& map, std::string_view type);

 private:
  KeptBuilds<MemInEdgeIndex> kept_{kKept};
};

}  // namespace velkor::storage
