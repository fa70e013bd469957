// Snapshot::edge_type_names: every edge type the snapshot knows of.
#include <set>

#include "storage/read/snapshot.h"

namespace velkor::storage {

std::vector<std::string> Snapshot::edge_type_names() const {
  std::set<std::string, std::less<>> names;
  for (const auto& entry : schema().edge_types) names.insert(entry.first);
  for (const SstDescriptor& table : ssts()) {
    if (table.kind == SstKind::kEdgesFwd || table.kind == SstKind::kEdgesInv) names.insert(table.scope);
  }
  for (const MemMap* map : {view_.memtable.get(), view_.staged_overlay.get()}) {
    if (map == nullptr) continue;
    // Edge keys sort after node keys, by type first; one entry per type is
    // enough, but the map offers no seek, so the walk visits every key.
    for (auto it = map->begin(); it.valid(); it.next()) {
      if (it.key().is_edge()) names.insert(it.key().edge_type);
    }
  }
  return {names.begin(), names.end()};
}

}  // namespace velkor::storage
