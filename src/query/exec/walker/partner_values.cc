#include "query/exec/walker/partner_values.h"

#include "core/profile.h"
#include "storage/read/partner_properties.h"

namespace velkor::query::walker {

std::optional<std::vector<std::string>> partner_property_names(const Walker& w, const plan::Expand& op) {
  const passes::RequiredProperties* required = w.required_properties();
  if (required == nullptr || op.target_bound || op.path_variable || op.range || !op.target_properties.empty()) {
    return std::nullopt;
  }
  // A name the map does not hold is read by nothing the map saw (a
  // subplan lowered later, say): it keeps whole values.
  auto it = required->find(op.target);
  if (it == required->end() || it->second.needs_all) return std::nullopt;
  return std::vector<std::string>(it->second.properties.begin(), it->second.properties.end());
}

std::optional<ExecError> PartnerValues::read(const storage::Snapshot& snapshot, std::optional<std::string_view> label,
                                             const std::vector<core::NodeId>& ascending,
                                             const std::vector<std::string>& names) {
  core::profile::record("walker::partner_values.read", 0);
  auto read = storage::fetch_partner_properties(snapshot, label, ascending, names);
  if (!read.ok()) return from_storage(read.error());
  const storage::PartnerProperties& nodes = read.value();
  std::vector<core::LabelSet> label_sets;
  label_sets.reserve(nodes.label_sets.size());
  for (const auto& set : nodes.label_sets) label_sets.emplace_back(set.begin(), set.end());
  values_.assign(ascending.size(), std::nullopt);
  positions_ = core::IdIndex();
  positions_.reserve(ascending.size());
  for (size_t k = 0; k < ascending.size(); ++k) {
    positions_.insert(ascending[k], static_cast<uint32_t>(k));
    if (nodes.held[k] == 0) continue;
    core::NodeValue& node = values_[k].emplace();
    node.id = ascending[k];
    node.labels = label_sets[nodes.label_set[k]];
    // The names come from an ordered set: each is appended in place.
    for (size_t i = 0; i < names.size(); ++i) {
      if (const core::PropertyValue* value = nodes.value(i, k)) {
        node.properties.emplace_hint(node.properties.end(), names[i], runtime_from_property(*value));
      }
    }
  }
  return std::nullopt;
}

const core::NodeValue* PartnerValues::find(const core::NodeId& id) const {
  const uint32_t at = positions_.find(id);
  if (at == core::IdIndex::kMissing || !values_[at]) return nullptr;
  return &*values_[at];
}

}  // namespace velkor::query::walker
