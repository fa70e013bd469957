// File: query/exec/factor/multiway_join_partners.h
//
// MultiwayPartners: the sorted partner lists that the multiway join
// intersects, read through the snapshot. Where the cached CSR block of an
// edge type and direction alone decides every node's partners (nothing of
// that type in the memtable, no tombstone in the block), a list is a span
// straight into the block: no copy, no merge, however often a hub's list is
// asked for. Otherwise each list comes from Snapshot::sorted_partners into
// a buffer the caller lends.
//
// Which way a type is read is settled on its first use and kept for the
// join's lifetime (the snapshot does not change under it).
//
// Thread safety: one join, one thread.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/result.h"
#include "query/exec/exec_error.h"
#include "core/id_index.h"
#include "storage/read/snapshot.h"

namespace velkor::query::walker {

class MultiwayPartners {
 public:
  explicit MultiwayPartners(const storage::Snapshot& snapshot) : snapshot_(snapshot) {}

  // The live partners of `node` over `edge_type` (destinations of its
  // outgoing edges, or sources of its incoming ones), ascending, each once.
  // The span points into a shared block or into `buffer`; it stays valid
  // while the join runs and `buffer` is neither changed nor destroyed.
  core::Result<std::span<const core::NodeId>, ExecError> partners(const core::NodeId& node,
                                                                  const std::string& edge_type, bool incoming,
                                                                  std::vector<core::NodeId>& buffer);

  // Whether `partner` is among those partners.
  core::Result<bool, ExecError> linked(const core::NodeId& node, const std::string& edge_type, bool incoming,
                                       const core::NodeId& partner);

  // Every edge type the snapshot knows, for relations that name none.
  const std::vector<std::string>& all_edge_types();

 private:
  struct Source {
    std::string edge_type;
    bool incoming;
    storage::SharedCsr exact;  // null: read through sorted_partners
    core::IdIndex vertex_of;   // with `exact`: a key's position in the block
  };
  core::Result<const Source*, ExecError> source(const std::string& edge_type, bool incoming);

  const storage::Snapshot& snapshot_;
  std::deque<Source> sources_;  // few: one per type and direction in the pattern
  std::vector<core::NodeId> probe_buffer_;
  std::optional<std::vector<std::string>> edge_types_;
};

}  // namespace velkor::query::walker
