/*
 * Reads nodes by id as the snapshot's tables hold them, through a second snapshot with the same
 * manifest but without the first one's memtable.
 */
#include "storage/read/stored_versions.h"

#include "storage/read/snapshot.h"

namespace velkor::storage {

StorageResult<std::vector<std::optional<NodeRecord>>> lookup_stored_nodes(const Snapshot& snapshot,
                                                                          std::string_view label,
                                                                          std::span<const core::NodeId> ids) {
  const ReadView& view = snapshot.view();
  ReadView tables_only{view.manifest, view.label_dict, view.ns, nullptr, nullptr, false};
  // The second snapshot shares the first one's table and adjacency caches, and takes over its
  // ranged-read threshold.
  SessionCaches caches;
  caches.sst_cache = snapshot.sst_cache();
  caches.adjacency_cache = snapshot.adjacency_cache();
  Snapshot stored(std::move(tables_only), caches);
  stored.TEST_set_ranged_read_threshold(snapshot.ranged_read_threshold());
  return stored.batch_lookup_nodes(label, ids);
}

}  // namespace velkor::storage
