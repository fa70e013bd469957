#include "storage/read/memory_view_name.h"

#include "storage/read/adjacency_cache.h"
#include "storage/read/snapshot.h"

namespace velkor::storage {

std::optional<std::string> memory_view_name(const Snapshot& snapshot) {
  const ReadView& view = snapshot.view();
  if (view.staged_overlay && !view.staged_overlay->empty()) return std::nullopt;
  if (!snapshot.adjacency_cache()) return std::nullopt;
  if (!view.memtable || view.memtable->empty()) return std::string("\x01no memory\n");
  // A key no block or other derived value has: only the number matters.
  const AdjacencyKey named = snapshot.adjacency_cache()->merged_key(
      view.memtable, AdjacencyKey{"\x02memory view\n", "", EdgeDirection::kOut});
  return named.tables;
}

}  // namespace velkor::storage
