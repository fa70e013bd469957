#include "python/unique_check.h"

#include <set>

#include "core/value_debug.h"
#include "storage/read/snapshot.h"

namespace velkor::python {
namespace {

// What one unique rule asks of a live node: the label and, for each named
// property, the value the new node gives it.
struct UniqueRule {
  std::string label;
  std::vector<std::pair<std::string, const core::PropertyValue*>> values;
  bool composite = false;
};

std::vector<UniqueRule> rules_for(const core::Schema& schema, const std::vector<std::string>& labels,
                                  const core::PropertyMap& properties) {
  std::vector<UniqueRule> rules;
  for (const std::string& label : labels) {
    for (const std::string& name : unique_properties_of(schema, label)) {
      auto it = properties.find(name);
      if (it != properties.end()) rules.push_back(UniqueRule{label, {{name, &it->second}}, false});
    }
  }
  for (const core::Constraint& constraint : schema.constraints) {
    if (constraint.properties.size() < 2) continue;
    if (std::find(labels.begin(), labels.end(), constraint.label) == labels.end()) continue;
    UniqueRule rule{constraint.label, {}, true};
    for (const std::string& name : constraint.properties) {
      auto it = properties.find(name);
      if (it == properties.end() || it->second.is_null()) break;
      rule.values.emplace_back(name, &it->second);
    }
    if (rule.values.size() == constraint.properties.size()) rules.push_back(std::move(rule));
  }
  return rules;
}

std::string violation_message(const UniqueRule& rule) {
  if (!rule.composite) {
    return rule.label + "." + rule.values[0].first + " = " + core::property_value_debug(*rule.values[0].second) +
           " already exists (unique constraint)";
  }
  std::string pairs;
  for (const auto& [name, value] : rule.values) {
    if (!pairs.empty()) pairs += ", ";
    pairs += name + " = " + core::property_value_debug(*value);
  }
  return "(" + pairs + ") already exists (composite unique constraint on " + rule.label + ")";
}

bool node_matches(const storage::NodeRecord& node, const UniqueRule& rule) {
  if (!node.has_label(rule.label)) return false;
  for (const auto& [name, value] : rule.values) {
    auto it = node.properties.find(name);
    if (it == node.properties.end() || !(it->second == *value)) return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> unique_properties_of(const core::Schema& schema, std::string_view label) {
  std::vector<std::string> names;
  auto def = schema.labels.find(std::string(label));
  if (def == schema.labels.end()) return names;
  for (const core::PropertyDefRepr& property : def->second.properties) {
    if (property.unique) names.push_back(property.name);
  }
  return names;
}

std::optional<std::string> check_unique_constraints(const storage::WriterSession& session,
                                                    const ClientState& state,
                                                    const std::vector<std::string>& labels,
                                                    const core::PropertyMap& properties,
                                                    const core::NodeId& writing) {
  std::vector<UniqueRule> rules = rules_for(session.manifest().manifest.schema, labels, properties);
  if (rules.empty()) return std::nullopt;

  // The label scan merges the memtable, the staged batch and the node
  // tables (newest version wins, tombstones hide), reading tables through
  // the client's caches.
  storage::Snapshot snapshot(session.snapshot_with_staged(), state.session_caches());
  snapshot.set_sst_cache(state.cache());
  std::set<std::string> scanned;
  for (const UniqueRule& rule : rules) {
    if (!scanned.insert(rule.label).second) continue;
    auto nodes = snapshot.scan_label_nodes(rule.label, std::nullopt, {});
    if (!nodes.ok()) return "storage: " + nodes.error().message();
    for (const storage::NodeRecord& node : nodes.value()) {
      if (node.id == writing) continue;
      for (const UniqueRule& candidate : rules) {
        if (candidate.label == rule.label && node_matches(node, candidate)) return violation_message(candidate);
      }
    }
  }
  return std::nullopt;
}

}  // namespace velkor::python
