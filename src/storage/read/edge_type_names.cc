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
    // Edge keys sort after node keys, by type first: one seek per type (to
    // the type's text followed by a zero byte, the next text in byte order)
    // instead of a walk over every key, which would make each read of a
    // statement cost the whole batch it staged.
    for (auto it = map->lower_bound(MemKey::edge(std::string(), core::NodeId(), core::NodeId())); it.valid();) {
      if (!it.key().is_edge()) break;
      std::string type(std::string_view(it.key().edge_type));
      names.insert(type);
      type.push_back('\0');
      it = map->lower_bound(MemKey::edge(std::move(type), core::NodeId(), core::NodeId()));
    }
  }
  return {names.begin(), names.end()};
}

}  // namespace velkor::storage
