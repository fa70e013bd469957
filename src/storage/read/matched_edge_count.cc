#include "storage/read/matched_edge_count.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "storage/read/partner_presence.h"
#include "storage/read/snapshot.h"

namespace velkor::storage {

StorageResult<uint64_t> count_edges_between_live_nodes(const Snapshot& snap, std::span<const std::string> types) {
  std::vector<std::pair<core::NodeId, core::NodeId>> edges;
  for (const std::string& type : types) {
    VELKOR_ASSIGN_OR_RETURN(auto pairs, snap.live_edge_pairs(type));
    edges.insert(edges.end(), pairs.begin(), pairs.end());
  }
  if (edges.empty()) return uint64_t{0};
  std::vector<core::NodeId> ends;
  ends.reserve(edges.size() * 2);
  for (const auto& [src, dst] : edges) {
    ends.push_back(src);
    ends.push_back(dst);
  }
  std::sort(ends.begin(), ends.end());
  ends.erase(std::unique(ends.begin(), ends.end()), ends.end());
  VELKOR_ASSIGN_OR_RETURN(std::vector<bool> present, partners_present(snap, ends, std::nullopt));
  auto live = [&](const core::NodeId& id) {
    return present[static_cast<size_t>(std::lower_bound(ends.begin(), ends.end(), id) - ends.begin())];
  };
  uint64_t count = 0;
  for (const auto& [src, dst] : edges) count += live(src) && live(dst) ? 1 : 0;
  return count;
}

}  // namespace velkor::storage
