/*
 * Computes the byte charges of a block and its partner numbering, and finds one node's edges by
 * binary search over the block's ascending keys.
 */
#include "storage/read/csr_adjacency.h"

#include <algorithm>
#include <cassert>

namespace velkor::storage {

uint64_t csr_size_bytes(const CsrAdjacency& block) {
  return 64 + block.edge_type.size() + 16 * block.vertices.capacity() + 4 * block.offsets.capacity() +
         16 * block.partners.capacity() + 8 * block.lsns.capacity() + block.tombstones.capacity();
}

uint64_t csr_ranks_size_bytes(const CsrPartnerRanks& ranks) {
  return 64 + 16 * ranks.distinct.capacity() + 4 * ranks.ranks.capacity();
}

std::optional<CsrNeighbors> csr_neighbors(const CsrAdjacency& block, const core::NodeId& node) {
  auto it = std::lower_bound(block.vertices.begin(), block.vertices.end(), node);
  // The search stops at the first key not below the node, which may be a larger one.
  if (it == block.vertices.end() || *it != node) return std::nullopt;
  size_t i = static_cast<size_t>(it - block.vertices.begin());
  size_t s = block.offsets[i];
  // With offsets {0, 2, 5}, key 1 owns edges 2 to 4; the closing entry serves the last key.
  size_t e = block.offsets[i + 1];
  assert(s <= e && e <= block.partners.size() && e <= block.lsns.size() && e <= block.tombstones.size());
  // These views borrow the block's lists, so the block must outlive them.
  return CsrNeighbors{std::span(block.partners).subspan(s, e - s), std::span(block.lsns).subspan(s, e - s),
                      std::span(block.tombstones).subspan(s, e - s)};
}

}  // namespace velkor::storage
