/*
 * Answers memtable edge reads by destination, which the map's own key order cannot serve as one
 * range. A miss in get walks the type's keys, turns each pair round, sorts the pairs and keeps
 * them for later calls on the same map.
 */
#include "storage/read/mem_edge_index.h"

#include <algorithm>

namespace velkor::storage {

MemInEdgeIndex build_mem_in_edge_index(const MemMap& map, std::string_view type) {
  MemInEdgeIndex index;
  for (auto it = map.lower_bound(MemKey::edge(std::string(type), core::NodeId(), core::NodeId())); it.valid();
       it.next()) {
    const MemKey& key = it.key();
    if (!key.is_edge() || key.edge_type != type) break;
    // Only the key is looked at, so tombstones are indexed too; whether an edge is live has to be
    // read from its entry.
    index.emplace_back(key.dst, key.src());
  }
  std::sort(index.begin(), index.end());
  return index;
}

std::shared_ptr<const MemInEdgeIndex> MemInEdgeIndexes::find(const std::shared_ptr<const MemMap>& map,
                                                              std::string_view type) {
  return kept_.find(map, type);
}

std::shared_ptr<const MemInEdgeIndex> MemInEdgeIndexes::get(const std::shared_ptr<const MemMap>& map,
                                                             std::string_view type) {
  if (auto kept = find(map, type)) return kept;
  auto index = std::make_shared<const MemInEdgeIndex>(build_mem_in_edge_index(*map, type));
  kept_.keep(map, type, index);
  return index;
}

// Edge keys sort by type first.
bool mem_has_edge_type(const MemMap* mem, std::string_view type) {
  if (mem == nullptr || mem->empty()) return false;
  auto it = mem->lower_bound(MemKey::edge(std::string(type), core::NodeId(), core::NodeId()));
  // lower_bound may land on a later type or on a key that is no edge.
  return it.valid() && it.key().is_edge() && it.key().edge_type == type;
}

}  // namespace velkor::storage
