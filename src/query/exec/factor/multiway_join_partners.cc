/*
 * Answers which nodes a node is linked to under one edge type and direction, and whether two given
 * nodes are linked. Both questions go through a cached source per type and direction, which holds
 * either a whole partner block or a note that there is none. Without a block, each request reads
 * the node's sorted list from the snapshot.
 */
#include "query/exec/factor/multiway_join_partners.h"

#include <algorithm>

#include "query/exec/walker/run.h"
#include "storage/read/csr_adjacency.h"

namespace velkor::query::walker {

core::Result<const MultiwayPartners::Source*, ExecError> MultiwayPartners::source(const std::string& edge_type,
                                                                                   bool incoming) {
  for (const Source& s : sources_) {
    if (s.incoming == incoming && s.edge_type == edge_type) return &s;
  }
  // A failed lookup returns before anything is cached, so the next call asks again; an absent
  // block is cached as null and not looked up again.
  auto block = snapshot_.exact_partner_block(edge_type,
                                             incoming ? storage::EdgeDirection::kIn : storage::EdgeDirection::kOut);
  if (!block.ok()) return core::Err(from_storage(std::move(block).error()));
  Source& added = sources_.emplace_back(Source{edge_type, incoming, block.value().value_or(nullptr), {}});
  if (added.exact) {
    // Built once per join: a node's range then costs one probe instead of
    // a binary search over every key of the block.
    const std::vector<core::NodeId>& keys = added.exact->vertices;
    added.vertex_of.reserve(keys.size());
    for (size_t i = 0; i < keys.size(); ++i) added.vertex_of.insert(keys[i], static_cast<uint32_t>(i));
  }
  return &added;
}

// The span points into the block or into `buffer`, which is filled only without a block. Callers
// must read the span, not `buffer`, and keep `buffer` unchanged while using it.
core::Result<std::span<const core::NodeId>, ExecError> MultiwayPartners::partners(const core::NodeId& node,
                                                                                 const std::string& edge_type,
                                                                                 bool incoming,
                                                                                 std::vector<core::NodeId>& buffer) {
  VELKOR_ASSIGN_OR_RETURN(const Source* s, source(edge_type, incoming));
  if (s->exact) {
    const uint32_t i = s->vertex_of.find(node);
    if (i == core::IdIndex::kMissing) return std::span<const core::NodeId>();
    const storage::CsrAdjacency& block = *s->exact;
    // With offsets {0, 3, 5}, i = 1 gives the two partners starting at position 3.
    return std::span<const core::NodeId>(block.partners).subspan(block.offsets[i], block.offsets[i + 1] - block.offsets[i]);
  }
  auto read = snapshot_.sorted_partners(node, edge_type,
                                        incoming ? storage::EdgeDirection::kIn : storage::EdgeDirection::kOut);
  if (!read.ok()) return core::Err(from_storage(std::move(read).error()));
  buffer = std::move(read).value();
  return std::span<const core::NodeId>(buffer);
}

core::Result<bool, ExecError> MultiwayPartners::linked(const core::NodeId& node, const std::string& edge_type,
                                                       bool incoming, const core::NodeId& partner) {
  // Using its own buffer keeps spans the caller holds over other buffers intact.
  VELKOR_ASSIGN_OR_RETURN(std::span<const core::NodeId> list, partners(node, edge_type, incoming, probe_buffer_));
  return std::binary_search(list.begin(), list.end(), partner);
}

const std::vector<std::string>& MultiwayPartners::all_edge_types() {
  // Names are fetched on first use, then reused.
  if (!edge_types_) edge_types_ = snapshot_.edge_type_names();
  return *edge_types_;
}

}  // namespace velkor::query::walker
