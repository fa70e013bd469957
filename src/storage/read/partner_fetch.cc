#include "storage/read/partner_fetch.h"

#include <algorithm>

#include "core/profile.h"
#include "storage/read/snapshot.h"

namespace velkor::storage {

std::vector<core::NodeId> sorted_unique_ids(std::span<const core::NodeId> ids) {
  std::vector<core::NodeId> out(ids.begin(), ids.end());
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

const std::optional<NodeRecord>* PartnerNodes::find(const core::NodeId& id) const {
  auto it = std::lower_bound(nodes_.begin(), nodes_.end(), id,
                             [](const auto& entry, const core::NodeId& probe) { return entry.first < probe; });
  if (it == nodes_.end() || it->first != id) return nullptr;
  return &it->second;
}

StorageResult<void> fetch_partner_nodes(const Snapshot& snap, std::optional<std::string_view> label,
                                        std::span<const core::NodeId> ids, PartnerNodes& out) {
  core::profile::ProfileSpan span("fetch_partner_nodes");
  std::vector<core::NodeId> sorted = sorted_unique_ids(ids);
  out.nodes_.clear();
  out.nodes_.reserve(sorted.size());
  if (sorted.empty()) return {};
  if (label) {
    VELKOR_ASSIGN_OR_RETURN(std::vector<std::optional<NodeRecord>> found, snap.batch_lookup_nodes(*label, sorted));
    for (size_t i = 0; i < sorted.size(); ++i) out.nodes_.emplace_back(sorted[i], std::move(found[i]));
    return {};
  }
  for (const core::NodeId& id : sorted) {
    VELKOR_ASSIGN_OR_RETURN(std::optional<NodeRecord> found, snap.lookup_node_any_label(id));
    out.nodes_.emplace_back(id, std::move(found));
  }
  return {};
}

}  // namespace velkor::storage
