// SET and REMOVE: each item re-stages the whole node or relationship. The
// record is built from the element's latest staged state (re-read before
// the item is evaluated), so rows of one statement that change the same
// element each build on the previous row's change.
#include "core/value_debug.h"
#include "query/exec/value_semantics.h"
#include "query/exec/walker/run.h"
#include "query/exec/write/storable.h"
#include "query/exec/write/write_ops.h"

namespace velkor::query::write {
namespace {

// The write helpers take labels as a vector, while a node holds them as a set. The copy also stays
// unchanged while the node behind it is edited.
std::vector<std::string> label_vector(const core::LabelSet& labels) {
  return std::vector<std::string>(labels.begin(), labels.end());
}

// Re-reads the node or relationship bound to `variable` from the staged
// state and binds its current version. An element deleted meanwhile fails.
CheckResult refresh_binding(WriteRun& run, Row& row, const std::string& variable) {
  auto it = row.find(variable);
  // An unbound variable is no error here. Each caller looks the variable up again after this call
  // and reports the missing target in its own words.
  if (it == row.end()) return kDone;
  if (const auto* node = it->second.get_if<core::NodeValue>()) {
    // The snapshot is taken anew on every call, which is how a change staged for an earlier row or
    // an earlier item becomes visible to this one.
    auto snapshot = run.ws.staged_snapshot();
    VELKOR_ASSIGN_OR_RETURN(std::optional<core::NodeValue> current, walker::lookup_node_by_id(*snapshot, node->id));
    if (!current) {
      return core::Err(ExecError::runtime("node " + core::format_node_id(node->id) +
                                          " was deleted earlier in this statement and cannot be changed"));
    }
    // `node` points into the value being replaced, so its id must be read before this line and not
    // after it.
    it->second = std::move(*current);
  } else if (const auto* rel = it->second.get_if<core::RelValue>()) {
    // A relationship is identified by type, source and destination. The source's outgoing edges of
    // that type are scanned for the destination, and running out of edges means the relationship
    // is gone.
    auto snapshot = run.ws.staged_snapshot();
    auto edges = snapshot->out_edges(rel->edge_type, rel->src);
    if (!edges.ok()) return core::Err(walker::from_storage(edges.error()));
    for (const storage::EdgeRecord& edge : edges.value()) {
      if (edge.dst == rel->dst) {
        // The fresh value is built in full before the assignment because `rel` points into
        // `it->second`; assigning piece by piece would read fields already overwritten. The return
        // follows at once for the same reason.
        core::RelValue fresh{rel->edge_type, rel->src, rel->dst, walker::runtime_properties(edge.properties)};
        it->second = std::move(fresh);
        return kDone;
      }
    }
    return core::Err(ExecError::runtime("relationship " + rel->edge_type +
                                        " was deleted earlier in this statement and cannot be changed"));
  }
  return kDone;
}

// Gives a pointer into the row, so callers may edit the binding in place, but only while the row
// itself is neither moved nor loses that entry. On success the value is a node or a relationship,
// which lets callers treat "not a node" as "relationship" without a further check.
core::Result<core::RuntimeValue*, ExecError> set_target(Row& row, const std::string& variable) {
  auto it = row.find(variable);
  if (it == row.end()) return core::Err(ExecError::runtime("SET target `" + variable + "` is not bound"));
  if (!it->second.get_if<core::NodeValue>() && !it->second.get_if<core::RelValue>()) {
    return core::Err(ExecError::runtime("SET target `" + variable + "` must be a Node or Relationship, got " +
                                        type_name(it->second)));
  }
  return &it->second;
}

// Used for error texts only; an unbound variable is passed on as a null pointer.
std::string optional_debug(const Row& row, const std::string& variable) {
  auto it = row.find(variable);
  return core::optional_runtime_value_debug(it == row.end() ? nullptr : &it->second);
}

// Works in three stages: evaluate and convert the value, check it against the constraints, then
// stage the record and update the row. The row is edited last, so its binding matches what was
// staged. The value is evaluated before the target is checked, so with both wrong the value's
// error is the one reported.
RowResult set_property(WriteRun& run, const plan::SetProperty& item, Row row) {
  VELKOR_TRY(refresh_binding(run, row, item.variable));
  VELKOR_ASSIGN_OR_RETURN(core::RuntimeValue value, eval_expr(run, item.value, row));
  // Converted here rather than with the whole map below, because this form can quote the
  // expression in its message.
  auto stored = check_storable_nested(value, item.value);
  if (!stored.ok()) return core::Err(ExecError::runtime(stored.error()));
  VELKOR_ASSIGN_OR_RETURN(core::RuntimeValue * target, set_target(row, item.variable));
  if (auto* node = target->get_if<core::NodeValue>()) {
    std::vector<std::string> labels = label_vector(node->labels);
    // Only the assigned property goes to the single-property check, since the others keep their
    // values.
    core::PropertyMap single{{item.key, stored.value()}};
    VELKOR_TRY(check_unique_properties(run.ws, labels, single, node->id, true));
    if (stored.value().is_null()) {
      if (auto label = find_not_null_label(run.ws.schema().labels, labels, item.key)) {
        return core::Err(ExecError::constraint(*label + "." + item.key +
                                               " is declared NOT NULL and cannot be set to null (not-null constraint)"));
      }
    }
    // Staging takes a full property map, so the current properties are converted and the one key
    // is put over them. For {a: 1, b: 2} and b = 5 the staged map is {a: 1, b: 5}.
    VELKOR_ASSIGN_OR_RETURN(core::PropertyMap map, convert_property_map(node->properties));
    map.insert_or_assign(item.key, std::move(stored).value());
    // A composite key can combine the new value with properties that did not change, so this check
    // needs the complete map and has to come after the insert.
    VELKOR_TRY(check_composite_unique(run.ws, labels, map, node->id));
    VELKOR_TRY(stage_node_write(run.ws, labels, node->id, std::move(map)));
    // Later items and clauses read the row, so it must carry the new value too. Moving `value` is
    // fine here because `stored` was a separate converted copy.
    node->properties.insert_or_assign(item.key, std::move(value));
    return row;
  }
  // No constraint checks on this branch: those above are all keyed by node labels.
  auto* rel = target->get_if<core::RelValue>();
  VELKOR_ASSIGN_OR_RETURN(core::PropertyMap map, convert_property_map(rel->properties));
  map.insert_or_assign(item.key, std::move(stored).value());
  VELKOR_TRY(stage_edge_write(run.ws, rel->edge_type, rel->src, rel->dst, std::move(map)));
  rel->properties.insert_or_assign(item.key, std::move(value));
  return row;
}

// Serves both `=` (replace) and `+=` (merge). With {a: 0, b: 2} and the map {a: 1}, replace gives
// {a: 1} and merge gives {a: 1, b: 2}. A node or relationship on the right side contributes its
// properties only, not its labels or type.
RowResult set_map(WriteRun& run, const std::string& variable, const Expr& expr, bool replace, Row row) {
  VELKOR_TRY(refresh_binding(run, row, variable));
  VELKOR_ASSIGN_OR_RETURN(core::RuntimeValue value, eval_expr(run, expr, row));
  std::vector<std::pair<std::string, core::RuntimeValue>> pairs;
  if (const auto* map = value.get_if<core::RuntimeMap>()) {
    pairs.assign(map->begin(), map->end());
  } else if (const auto* node = value.get_if<core::NodeValue>()) {
    pairs.assign(node->properties.begin(), node->properties.end());
  } else if (const auto* rel = value.get_if<core::RelValue>()) {
    pairs.assign(rel->properties.begin(), rel->properties.end());
  } else if (value.is_null()) {
    // Merging null changes nothing and stages nothing. Replacing with null goes on with no pairs,
    // which clears all properties, subject to the NOT NULL check below.
    if (!replace) return row;
  } else {
    return core::Err(ExecError::runtime("SET " + variable + (replace ? " = " : " += ") +
                                        "requires a map, node, or relationship, got " + type_name(value)));
  }
  VELKOR_ASSIGN_OR_RETURN(core::RuntimeValue * target, set_target(row, variable));
  core::RuntimeMap* current = nullptr;
  if (auto* node = target->get_if<core::NodeValue>()) {
    current = &node->properties;
  } else {
    // Dereferenced without a test because set_target lets through nothing but nodes and
    // relationships.
    current = &target->get_if<core::RelValue>()->properties;
  }
  // The result is kept apart from the binding until staging succeeds. The storable conversion and
  // the checks run on it, and it is moved into the row at the end.
  core::RuntimeMap updated = apply_property_map(*current, replace, pairs);
  VELKOR_ASSIGN_OR_RETURN(core::PropertyMap map, convert_property_map(updated));
  if (auto* node = target->get_if<core::NodeValue>()) {
    std::vector<std::string> labels = label_vector(node->labels);
    VELKOR_TRY(check_unique_properties(run.ws, labels, map, node->id, true));
    VELKOR_TRY(check_composite_unique(run.ws, labels, map, node->id));
    // Looks at the finished map, so it catches a required property that a replace left out as well
    // as one that a null update removed.
    VELKOR_TRY(check_not_null(run.ws.schema(), labels, map));
    VELKOR_TRY(stage_node_write(run.ws, labels, node->id, std::move(map)));
    node->properties = std::move(updated);
    return row;
  }
  auto* rel = target->get_if<core::RelValue>();
  VELKOR_TRY(stage_edge_write(run.ws, rel->edge_type, rel->src, rel->dst, std::move(map)));
  rel->properties = std::move(updated);
  return row;
}

RowResult set_labels(WriteRun& run, const plan::SetLabels& item, Row row) {
  VELKOR_TRY(refresh_binding(run, row, item.variable));
  auto it = row.find(item.variable);
  core::NodeValue* node = it == row.end() ? nullptr : it->second.get_if<core::NodeValue>();
  if (node == nullptr) {
    return core::Err(ExecError::runtime("SET " + item.variable + ":Label target must be a Node, got " +
                                        optional_debug(row, item.variable)));
  }
  // Collects just the labels the node did not have. For a node with :A, `SET n:A:B` gives {B}. The
  // properties stay the same, so only the constraints of these new labels need checking.
  std::vector<std::string> added;
  for (const std::string& label : item.labels) {
    // The binding is edited before the checks run. That does not leak on failure, because the row
    // is this function's own and an error is returned in its place.
    if (node->labels.insert(label).second) added.push_back(label);
  }
  VELKOR_ASSIGN_OR_RETURN(core::PropertyMap map, convert_property_map(node->properties));
  VELKOR_TRY(check_not_null(run.ws.schema(), added, map));
  VELKOR_TRY(check_unique_properties(run.ws, added, map, node->id, true));
  VELKOR_TRY(check_composite_unique(run.ws, added, map, node->id));
  // The full label set is staged, old and new together, since the record is written whole; passing
  // `added` would drop the labels the node already had.
  VELKOR_TRY(stage_node_write(run.ws, label_vector(node->labels), node->id, std::move(map)));
  return row;
}

RowResult remove_property(WriteRun& run, const plan::RemoveProperty& item, Row row) {
  VELKOR_TRY(refresh_binding(run, row, item.variable));
  auto it = row.find(item.variable);
  if (it != row.end()) {
    if (auto* node = it->second.get_if<core::NodeValue>()) {
      std::vector<std::string> labels = label_vector(node->labels);
      // Depends on the declaration alone: the removal is refused even if this node has no such
      // property at the moment.
      if (auto label = find_not_null_label(run.ws.schema().labels, labels, item.key)) {
        return core::Err(ExecError::constraint(*label + "." + item.key +
                                               " is declared NOT NULL and cannot be removed (not-null constraint)"));
      }
      VELKOR_ASSIGN_OR_RETURN(core::PropertyMap map, convert_property_map(node->properties));
      // Erasing a missing key does nothing, so removing an absent property succeeds and stages the
      // same properties again.
      map.erase(item.key);
      VELKOR_TRY(stage_node_write(run.ws, labels, node->id, std::move(map)));
      node->properties.erase(item.key);
      return row;
    }
    if (auto* rel = it->second.get_if<core::RelValue>()) {
      VELKOR_ASSIGN_OR_RETURN(core::PropertyMap map, convert_property_map(rel->properties));
      map.erase(item.key);
      VELKOR_TRY(stage_edge_write(run.ws, rel->edge_type, rel->src, rel->dst, std::move(map)));
      rel->properties.erase(item.key);
      return row;
    }
  }
  return core::Err(ExecError::runtime("REMOVE target `" + item.variable + "` must be a Node or Relationship, got " +
                                      optional_debug(row, item.variable)));
}

RowResult remove_labels(WriteRun& run, const plan::RemoveLabels& item, Row row) {
  VELKOR_TRY(refresh_binding(run, row, item.variable));
  auto it = row.find(item.variable);
  core::NodeValue* node = it == row.end() ? nullptr : it->second.get_if<core::NodeValue>();
  if (node == nullptr) {
    return core::Err(ExecError::runtime("REMOVE " + item.variable + ":Label target must be a Node, got " +
                                        optional_debug(row, item.variable)));
  }
  // Labels the node does not have are skipped silently. No constraint is checked here, as the node
  // gains neither a label nor a property value.
  for (const std::string& label : item.labels) node->labels.erase(label);
  VELKOR_ASSIGN_OR_RETURN(core::PropertyMap map, convert_property_map(node->properties));
  VELKOR_TRY(stage_node_write(run.ws, label_vector(node->labels), node->id, std::move(map)));
  return row;
}

}  // namespace

// Replace and merge differ only in the flag given to set_map. The last line assumes that whatever
// is left is SetLabels, so a new kind of item needs its own branch before it; otherwise std::get
// throws.
RowResult write_set(WriteRun& run, const plan::SetItem& item, Row row) {
  if (const auto* p = std::get_if<plan::SetProperty>(&item)) return set_property(run, *p, std::move(row));
  if (const auto* r = std::get_if<plan::ReplaceProperties>(&item)) {
    return set_map(run, r->variable, r->value, true, std::move(row));
  }
  if (const auto* m = std::get_if<plan::MergeProperties>(&item)) {
    return set_map(run, m->variable, m->value, false, std::move(row));
  }
  return set_labels(run, std::get<plan::SetLabels>(item), std::move(row));
}

RowResult apply_set_items(WriteRun& run, const std::vector<plan::SetItem>& items, Row row) {
  for (const plan::SetItem& item : items) {
    // The row is moved in and refilled from the result, so each item sees the ones before it: `SET
    // n.a = 1, n.b = n.a + 1` sets b to 2. The first failing item ends the loop.
    VELKOR_ASSIGN_OR_RETURN(row, write_set(run, item, std::move(row)));
  }
  return row;
}

// Items run in order, each on the row the previous one returned, as in apply_set_items.
RowResult write_remove(WriteRun& run, const std::vector<plan::RemoveItem>& items, Row row) {
  for (const plan::RemoveItem& item : items) {
    if (const auto* p = std::get_if<plan::RemoveProperty>(&item)) {
      VELKOR_ASSIGN_OR_RETURN(row, remove_property(run, *p, std::move(row)));
    } else {
      VELKOR_ASSIGN_OR_RETURN(row, remove_labels(run, std::get<plan::RemoveLabels>(item), std::move(row)));
    }
  }
  return row;
}

}  // namespace velkor::query::write
