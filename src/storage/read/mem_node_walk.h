// File: storage/read/mem_node_walk.h
//
// walk_mem_nodes: calls `visit(id, entry)` for each node entry of a
// memtable map, tombstones included, in key order. Node keys sort first, so
// the walk ends at the first relationship key. A large memtable is a long
// walk: the statement's deadline and stop flag are checked every 1,024
// entries. `visit` returns StorageResult<void>; its first error ends the
// walk and is returned.
//
//   VELKOR_TRY(walk_mem_nodes(map, [&](const core::NodeId& id, const MemEntry& entry) -> StorageResult<void> {
//     if (entry.value.is_tombstone()) return {};
//     ...
//   }));
#pragma once

#include <cstdint>

#include "storage/memtable/memtable.h"
#include "storage/read/read_deadline.h"

namespace velkor::storage {

template <class Visit>
StorageResult<void> walk_mem_nodes(const MemMap& map, Visit&& visit) {
  uint32_t since_check = 0;
  for (auto it = map.begin(); it.valid(); it.next()) {
    if (!it.key().is_node()) break;
    if (++since_check == 1024) {
      since_check = 0;
      VELKOR_TRY(check_read_deadline());
    }
    VELKOR_TRY(visit(it.key().id, it.value()));
  }
  return {};
}

}  // namespace velkor::storage
