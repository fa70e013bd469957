#include "storage/read/partner_properties.h"

#include <algorithm>
#include <map>
#include <utility>

#include "core/profile.h"
#include "storage/read/adjacency_for_many.h"
#include "storage/read/label_projected_scan.h"
#include "storage/read/partner_fetch.h"
#include "storage/read/read_deadline.h"

namespace velkor::storage {
namespace {

// A batch of at least 1/kScanShare of the label's flushed nodes reads the
// label's scan columns: a cached column costs a few nanoseconds a row, a
// record lookup about a microsecond. Nodes only in memory are read as
// records.
constexpr uint64_t kScanShare = 64;

StorageResult<PartnerProperties> from_scan(const Snapshot& snapshot, std::optional<std::string_view> label,
                                           std::span<const core::NodeId> ascending,
                                           std::span<const std::string> properties) {
  VELKOR_ASSIGN_OR_RETURN(ProjectedNodes scanned, scan_label_projected(snapshot, label, properties));
  PartnerProperties out;
  out.held.assign(ascending.size(), 0);
  out.label_set.assign(ascending.size(), 0);
  out.values.assign(properties.size(), std::vector<const core::PropertyValue*>(ascending.size(), nullptr));
  // Both ascending: one walk.
  size_t at = 0;
  for (size_t k = 0; k < ascending.size(); ++k) {
    if ((k & 65535) == 0) VELKOR_TRY(check_read_deadline());
    const core::NodeId& id = ascending[k];
    if (at < scanned.ids.size() && scanned.ids[at] < id) {
      at = static_cast<size_t>(std::lower_bound(scanned.ids.begin() + static_cast<std::ptrdiff_t>(at),
                                                scanned.ids.end(), id) -
                               scanned.ids.begin());
    }
    if (at == scanned.ids.size() || scanned.ids[at] != id) continue;
    out.held[k] = 1;
    out.label_set[k] = scanned.label_set[at];
    for (size_t i = 0; i < properties.size(); ++i) out.values[i][k] = scanned.value(i, at);
  }
  out.label_sets = std::move(scanned.label_sets);
  out.holders = std::move(scanned.holders);
  return out;
}

StorageResult<PartnerProperties> from_records(const Snapshot& snapshot, std::optional<std::string_view> label,
                                              std::span<const core::NodeId> ascending,
                                              std::span<const std::string> properties) {
  auto nodes = std::make_shared<PartnerNodes>();
  VELKOR_TRY(fetch_partner_nodes(snapshot, label, ascending, *nodes, NodeLsn::kOmitted));
  PartnerProperties out;
  out.held.assign(ascending.size(), 0);
  out.label_set.assign(ascending.size(), 0);
  out.values.assign(properties.size(), std::vector<const core::PropertyValue*>(ascending.size(), nullptr));
  std::map<std::vector<std::string>, uint32_t> sets;
  for (size_t k = 0; k < ascending.size(); ++k) {
    const std::optional<NodeRecord>* found = nodes->find(ascending[k]);
    if (found == nullptr || !found->has_value()) continue;
    const NodeRecord& record = **found;
    out.held[k] = 1;
    std::vector<std::string> names(record.labels.begin(), record.labels.end());
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    auto [set, inserted] = sets.try_emplace(names, static_cast<uint32_t>(out.label_sets.size()));
    if (inserted) out.label_sets.push_back(std::move(names));
    out.label_set[k] = set->second;
    for (size_t i = 0; i < properties.size(); ++i) {
      auto it = record.properties.find(properties[i]);
      if (it != record.properties.end() && !it->second.is_null()) out.values[i][k] = &it->second;
    }
  }
  out.holders.push_back(std::move(nodes));
  return out;
}

}  // namespace

StorageResult<PartnerProperties> fetch_partner_properties(const Snapshot& snapshot,
                                                          std::optional<std::string_view> label,
                                                          std::span<const core::NodeId> ascending,
                                                          std::span<const std::string> properties) {
  core::profile::ProfileSpan span("fetch_partner_properties");
  const std::optional<uint64_t> nodes = label_node_estimate(snapshot, label);
  if (!ascending.empty() && nodes && *nodes > 0 && ascending.size() * kScanShare >= *nodes) {
    core::profile::record("fetch_partner_properties.scan", 0);
    return from_scan(snapshot, label, ascending, properties);
  }
  return from_records(snapshot, label, ascending, properties);
}

}  // namespace velkor::storage
