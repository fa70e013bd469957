// File: storage/read/memory_view_name.h
//
// memory_view_name: a name for the committed memtable map a snapshot reads,
// for the keys of values worked out from the tables and that map together
// (a merge of an edge type's versions, the ends' liveness verdict), so
// that they serve every later statement over the same commit, as values
// of the tables alone serve every statement over the same tables. The
// same map gets the same name while the adjacency cache remembers it
// (AdjacencyCache::merged_key: the few last maps, each by a weak
// reference, so a freed map's name is never another's); an empty map is
// named as none. Nothing when the snapshot has no adjacency cache or
// reads staged writes (a statement's own, never kept).
//
// Thread safety: as the snapshot's reads.
#pragma once

#include <optional>
#include <string>

namespace velkor::storage {

class Snapshot;

std::optional<std::string> memory_view_name(const Snapshot& snapshot);

}  // namespace velkor::storage
