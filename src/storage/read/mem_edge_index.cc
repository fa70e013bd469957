#include "storage/read/mem_edge_index.h"

#include <algorithm>

namespace velkor::storage {

MemInEdgeIndex build_mem_in_edge_index(const MemMap& map, std::string_view type) {
  MemInEdgeIndex index;
  for (auto it = map.lower_bound(MemKey::edge(std::string(type), core::NodeId(), core::NodeId())); it.valid();
       it.next()) {
    const MemKey& key = it.key();
    if (!key.is_edge() || key.edge_type != type) break;
    index.emplace_back(key.dst, key.src());
  }
  std::sort(index.begin(), index.end());
  return index;
}

std::shared_ptr<const MemInEdgeIndex> MemInEdgeIndexes::find(const std::shared_ptr<const MemMap>& map,
                                                              std::string_view type) {
  std::lock_guard lock(mutex_);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->type != type || it->map.lock() != map) continue;
    Entry hit = *it;
    entries_.erase(it);
    entries_.push_front(hit);
    return hit.index;
  }
  return nullptr;
}

std::shared_ptr<const MemInEdgeIndex> MemInEdgeIndexes::get(const std::shared_ptr<const MemMap>& map,
                                                             std::string_view type) {
  if (auto kept = find(map, type)) return kept;
  auto index = std::make_shared<const MemInEdgeIndex>(build_mem_in_edge_index(*map, type));
  std::lock_guard lock(mutex_);
  entries_.push_front(Entry{map, std::string(type), index});
  while (entries_.size() > kKept) entries_.pop_back();
  return index;
}

// Edge keys sort by type first.
bool mem_has_edge_type(const MemMap* mem, std::string_view type) {
  if (mem == nullptr || mem->empty()) return false;
  auto it = mem->lower_bound(MemKey::edge(std::string(type), core::NodeId(), core::NodeId()));
  return it.valid() && it.key().is_edge() && it.key().edge_type == type;
}

}  // namespace velkor::storage
