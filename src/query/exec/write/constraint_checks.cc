/*
 * Tests a node about to be written against its labels' property declarations and the schema's
 * composite constraints, and stages node and edge records. Uniqueness is read through the staged
 * snapshot, so rows staged earlier in the same statement count; a node must therefore be checked
 * before it is staged. Both uniqueness checks ask for candidates by value, fall back to scanning
 * the label, and compare each candidate's stored value again. A batch may first fill a memo of
 * committed candidates, which the single-property checks then use. The first violation or failed
 * read ends a check and is returned as its error.
 */
#include "query/exec/write/constraint_checks.h"

#include <algorithm>

#include "core/value_debug.h"
#include "query/exec/walker/run.h"

namespace velkor::query::write {
namespace {

// Null for a label the schema does not declare; callers skip such a label, so it brings no
// property rules. The pointer refers into `schema` and is valid only as long as that map entry is.
const core::LabelDef* declaration(const core::Schema& schema, std::string_view label) {
  auto it = schema.labels.find(std::string(label));
  return it == schema.labels.end() ? nullptr : &it->second;
}

// A node without the property does not hold the value, whatever the value is. Both uniqueness
// checks use this as the final test on a candidate.
bool holds(const storage::NodeRecord& node, std::string_view property, const core::PropertyValue& value) {
  auto it = node.properties.find(property);
  return it != node.properties.end() && it->second == value;
}

}  // namespace

// There are three outcomes: an error when a read fails, an empty optional when the value is free,
// and otherwise the id of the first conflicting node found.
core::Result<std::optional<core::NodeId>, ExecError> check_unique_on_write(
    const WriteSession& ws, std::string_view label, std::string_view property, const core::PropertyValue& value,
    const std::optional<core::NodeId>& excluded, const storage::CommittedValueMemo* memo) {
  // Returns before a snapshot is taken, so a null costs no read.
  if (value.is_null()) return std::optional<core::NodeId>();
  auto snapshot = ws.staged_snapshot();
  const storage::WantedValue wanted[] = {{std::string(property), value}};
  auto found = ws.nodes_with_values(*snapshot, label, wanted, SIZE_MAX, memo);
  if (!found.ok()) return core::Err(walker::from_storage(found.error()));
  // An empty optional means the lookup could not answer for this value; an empty list means it did
  // and found no candidate. Only the first calls for the scan, and treating the two alike would
  // either miss conflicts or scan without need.
  if (!found.value()) {
    // A kind without an index key: every live node of the label.
    auto nodes = snapshot->scan_label_nodes(label, std::nullopt, {});
    if (!nodes.ok()) return core::Err(walker::from_storage(nodes.error()));
    found.value() = std::move(nodes).value();
  }
  for (const storage::NodeRecord& node : *found.value()) {
    // Lets a node be written again with the value it already holds.
    if (excluded && node.id == *excluded) continue;
    if (holds(node, property, value)) return std::optional<core::NodeId>(node.id);
  }
  return std::optional<core::NodeId>();
}

// Each label is checked on its own: a node with labels A and B is compared with A's nodes for A's
// unique properties and with B's nodes for B's. With several conflicts, the one reported is the
// first by label order, then by declaration order.
CheckResult check_unique_properties(const WriteSession& ws, const std::vector<std::string>& labels,
                                    const core::PropertyMap& properties, const std::optional<core::NodeId>& excluded,
                                    bool held_message, const storage::CommittedValueMemo* memo) {
  const core::Schema& schema = ws.schema();
  for (const std::string& label : labels) {
    const core::LabelDef* def = declaration(schema, label);
    if (def == nullptr) continue;
    for (const core::PropertyDefRepr& p : def->properties) {
      if (!p.unique) continue;
      auto it = properties.find(p.name);
      // A property that the node does not have cannot collide; whether it may be missing is for
      // check_not_null to say.
      if (it == properties.end()) continue;
      auto conflict = check_unique_on_write(ws, label, p.name, it->second, excluded, memo);
      if (!conflict.ok()) return core::Err(conflict.error());
      if (conflict.value()) {
        return core::Err(ExecError::constraint(label + "." + p.name + " = " + core::property_value_debug(it->second) +
                                               (held_message ? " already held by another node (unique constraint)"
                                                             : " already exists (unique constraint)")));
      }
    }
  }
  return kDone;
}

// Tests the same flag as the loops in check_unique_properties and look_up_unique_values, so false
// means neither of them has anything to look up for these labels. Composite constraints are not
// considered here.
bool has_unique_properties(const core::Schema& schema, const std::vector<std::string>& labels) {
  return std::any_of(labels.begin(), labels.end(), [&](const std::string& label) {
    const core::LabelDef* def = declaration(schema, label);
    return def != nullptr &&
           std::any_of(def->properties.begin(), def->properties.end(), [](const auto& p) { return p.unique; });
  });
}

// Makes one lookup for each unique property of each label instead of one for each row: 100 rows
// under a label with 2 unique properties take 2 lookups, not 200. The memo covers committed data
// only, so a clash between two rows of the same statement is found later, when the second row is
// checked against the staged first.
CheckResult look_up_unique_values(const WriteSession& ws, const std::vector<std::string>& labels,
                                  const std::vector<core::PropertyMap>& rows, storage::CommittedValueMemo& memo) {
  if (rows.size() < 2) return kDone;  // a lone row looks up its own values
  const core::Schema& schema = ws.schema();
  for (const std::string& label : labels) {
    const core::LabelDef* def = declaration(schema, label);
    if (def == nullptr) continue;
    for (const core::PropertyDefRepr& p : def->properties) {
      if (!p.unique) continue;
      std::vector<core::PropertyValue> values;
      for (const core::PropertyMap& row : rows) {
        auto it = row.find(p.name);
        // Nulls are left out because check_unique_on_write returns for them before it would
        // consult the memo.
        if (it != row.end() && !it->second.is_null()) values.push_back(it->second);
      }
      if (values.empty()) continue;
      auto looked_up = ws.look_up_committed_values(memo, label, p.name, values);
      if (!looked_up.ok()) return core::Err(walker::from_storage(looked_up.error()));
    }
  }
  return kDone;
}

// A constraint applies only when its label is among the node's labels and the node has a non-null
// value for every property it names.
CheckResult check_composite_unique(const WriteSession& ws, const std::vector<std::string>& labels,
                                   const core::PropertyMap& properties, const std::optional<core::NodeId>& excluded) {
  for (const core::Constraint& constraint : ws.schema().constraints) {
    // Constraints with fewer than two properties are passed over; the single-property check works
    // from the flag on the property declaration instead.
    if (constraint.properties.size() < 2) continue;
    if (std::find(labels.begin(), labels.end(), constraint.label) == labels.end()) continue;
    // The pointers refer into `properties`, which outlives the loop, so values are copied only
    // once a lookup is really needed.
    std::vector<std::pair<std::string, const core::PropertyValue*>> pairs;
    for (const std::string& name : constraint.properties) {
      auto it = properties.find(name);
      // Stopping early leaves `pairs` short, and the size test below turns that into a skipped
      // constraint. For properties a, b and c with b null, pairs holds 1 entry against 3, so
      // nothing is compared.
      if (it == properties.end() || it->second.is_null()) break;
      pairs.emplace_back(name, &it->second);
    }
    if (pairs.size() != constraint.properties.size()) continue;
    auto snapshot = ws.staged_snapshot();
    // The nodes holding the most selective value, by lookup when one has an
    // index key.
    std::vector<storage::WantedValue> wanted;
    for (const auto& [name, value] : pairs) wanted.push_back({name, *value});
    auto nodes = ws.nodes_with_values(*snapshot, constraint.label, wanted);
    if (!nodes.ok()) return core::Err(walker::from_storage(nodes.error()));
    // As in check_unique_on_write, no list at all means no lookup was possible, so every node of
    // the label becomes a candidate.
    if (!nodes.value()) {
      auto scanned = snapshot->scan_label_nodes(constraint.label, std::nullopt, {});
      if (!scanned.ok()) return core::Err(walker::from_storage(scanned.error()));
      nodes.value() = std::move(scanned).value();
    }
    for (const storage::NodeRecord& node : *nodes.value()) {
      if (excluded && node.id == *excluded) continue;
      // A candidate may agree on one value only, so all pairs are compared. When writing a = 1, b
      // = 2, a node with a = 1, b = 3 is no conflict.
      bool all = std::all_of(pairs.begin(), pairs.end(), [&](const auto& pair) {
        return holds(node, pair.first, *pair.second);
      });
      if (!all) continue;
      std::string text;
      // The message lists the properties in the order the constraint names them.
      for (const auto& [name, value] : pairs) {
        if (!text.empty()) text += ", ";
        text += name + " = " + core::property_value_debug(*value);
      }
      return core::Err(ExecError::constraint("(" + text + ") already exists (composite unique constraint on " +
                                             constraint.label + ")"));
    }
  }
  return kDone;
}

// Needs no session, since the answer depends on this node alone. `properties` must be the full set
// the node will have after the write: given only the changed ones, it would report every untouched
// NOT NULL property as missing.
CheckResult check_not_null(const core::Schema& schema, const std::vector<std::string>& labels,
                           const core::PropertyMap& properties) {
  for (const std::string& label : labels) {
    const core::LabelDef* def = declaration(schema, label);
    if (def == nullptr) continue;
    for (const core::PropertyDefRepr& p : def->properties) {
      if (p.nullable) continue;
      auto it = properties.find(p.name);
      // Absent and explicitly null are told apart only for the message; both refuse the write.
      if (it == properties.end()) {
        return core::Err(ExecError::constraint(label + "." + p.name +
                                               " is declared NOT NULL but is missing (not-null constraint)"));
      }
      if (it->second.is_null()) {
        return core::Err(ExecError::constraint(label + "." + p.name +
                                               " is declared NOT NULL but was set to null (not-null constraint)"));
      }
    }
  }
  return kDone;
}

// Runs none of the checks above, so a caller that wants them enforced must call them first.
core::Result<uint64_t, ExecError> stage_node_write(const WriteSession& ws, const std::vector<std::string>& labels,
                                                   const core::NodeId& id, core::PropertyMap properties) {
  auto lsn = ws.session.stage_node_upsert(labels, id, storage::WriteInput{std::move(properties), 1});
  if (!lsn.ok()) return core::Err(ExecError::storage(lsn.error()));
  return lsn.value();
}

// Does not look up the endpoints, so whether src and dst exist is for the caller to establish.
core::Result<uint64_t, ExecError> stage_edge_write(const WriteSession& ws, std::string_view edge_type,
                                                   const core::NodeId& src, const core::NodeId& dst,
                                                   core::PropertyMap properties) {
  auto lsn = ws.session.stage_edge_upsert(edge_type, src, dst, storage::WriteInput{std::move(properties), 1});
  if (!lsn.ok()) return core::Err(ExecError::storage(lsn.error()));
  return lsn.value();
}

// Runs the checks in a fixed order and reports only the first failure, so a node that breaks both
// a unique and a NOT NULL rule gets the unique message. The string alone does not say whether a
// rule was broken or a read failed.
std::optional<std::string> check_unique_constraints(const WriteSession& ws, const std::vector<std::string>& labels,
                                                    const core::PropertyMap& properties, const core::NodeId& id) {
  // A violation gives its bare message, while any other error gives its full text.
  auto message = [](const ExecError& error) {
    return error.kind() == ExecError::Kind::kConstraint ? error.message() : error.text();
  };
  // Passing `id` as the excluded node lets an upsert rewrite a node that already exists, and
  // `false` selects the "already exists" wording.
  if (auto unique = check_unique_properties(ws, labels, properties, id, false); !unique.ok()) {
    return message(unique.error());
  }
  if (auto composite = check_composite_unique(ws, labels, properties, id); !composite.ok()) {
    return message(composite.error());
  }
  if (auto not_null = check_not_null(ws.schema(), labels, properties); !not_null.ok()) {
    return message(not_null.error());
  }
  return std::nullopt;
}

}  // namespace velkor::query::write
