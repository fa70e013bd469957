// MERGE: match the pattern on the staged state as it is when the row
// starts; without a match create it whole. Property entries (and a $map
// written in their place) compare by value: integers and floats
// numerically, lists and maps element by element, every other kind by
// equal content; Null matches Null.
#include <map>

#include "query/exec/value_semantics.h"
#include "query/exec/walker/run.h"
#include "query/exec/write/write_ops.h"

namespace velkor::query::write {
namespace {

bool merge_equal(const core::RuntimeValue& stored, const core::RuntimeValue& wanted) {
  using K = core::RuntimeValue::Kind;
  const K a = stored.kind();
  const K b = wanted.kind();
  auto numeric = [](const core::RuntimeValue& v, double& out) {
    if (const auto* i = v.get_if<int64_t>()) { out = static_cast<double>(*i); return true; }
    if (const auto* f = v.get_if<double>()) { out = *f; return true; }
    return false;
  };
  double x = 0;
  double y = 0;
  if (numeric(stored, x) && numeric(wanted, y)) {
    if (a == K::kInteger && b == K::kInteger) return *stored.get_if<int64_t>() == *wanted.get_if<int64_t>();
    return x == y;
  }
  if (a != b) return false;
  if (a == K::kList) {
    const auto& l = *stored.get_if<core::RuntimeList>();
    const auto& r = *wanted.get_if<core::RuntimeList>();
    if (l.size() != r.size()) return false;
    for (size_t i = 0; i < l.size(); ++i) {
      if (!merge_equal(l[i], r[i])) return false;
    }
    return true;
  }
  if (a == K::kMap) {
    const auto& l = *stored.get_if<core::RuntimeMap>();
    const auto& r = *wanted.get_if<core::RuntimeMap>();
    if (l.size() != r.size()) return false;
    for (auto li = l.begin(), ri = r.begin(); li != l.end(); ++li, ++ri) {
      if (li->first != ri->first || !merge_equal(li->second, ri->second)) return false;
    }
    return true;
  }
  return stored == wanted;
}

// The evaluated conditions of one pattern element: its written entries and
// the entries of a $map in their place; "_id" restricts a node's id.
struct Conditions {
  std::vector<std::pair<std::string, core::RuntimeValue>> properties;
  std::optional<core::NodeId> id;
};

core::Result<Conditions, ExecError> conditions_of(WriteRun& run, const plan::PropertySpec& spec, const Row& row) {
  Conditions out;
  VELKOR_TRY(for_each_spec_entry(run, spec, row,
                                 [&](const std::string& key, core::RuntimeValue value, const Expr& source) -> CheckResult {
                                   if (key != "_id") {
                                     out.properties.emplace_back(key, std::move(value));
                                     return kDone;
                                   }
                                   VELKOR_ASSIGN_OR_RETURN(out.id, node_id_from_value(value, source.span));
                                   return kDone;
                                 }));
  return out;
}

bool properties_match(const Conditions& conditions, const core::PropertyMap& properties) {
  for (const auto& [key, wanted] : conditions.properties) {
    auto it = properties.find(key);
    if (it == properties.end()) return false;
    if (!merge_equal(walker::runtime_from_property(it->second), wanted)) return false;
  }
  return true;
}

bool node_matches(const plan::CreateNode& pattern, const Conditions& conditions, const storage::NodeRecord& node) {
  for (const std::string& label : pattern.labels) {
    if (!node.has_label(label)) return false;
  }
  if (conditions.id && node.id != *conditions.id) return false;
  return properties_match(conditions, node.properties);
}

// A wanted value as the stored value to look up by, when the lookup finds
// every stored value merge_equal accepts: a string, a boolean, or an integer
// exact as a double (a float equal to it shares its index key).
std::optional<core::PropertyValue> seek_value(const core::RuntimeValue& wanted) {
  constexpr int64_t kExact = int64_t{1} << 53;
  if (const auto* text = wanted.get_if<std::string>()) return core::PropertyValue(*text);
  if (const auto* b = wanted.get_if<bool>()) return core::PropertyValue(*b);
  if (const auto* i = wanted.get_if<int64_t>(); i != nullptr && *i >= -kExact && *i <= kExact) {
    return core::PropertyValue(*i);
  }
  return std::nullopt;
}

// The nodes that may match: the one of the wanted id, those holding a
// wanted value found by lookup, or else the label's every node.
storage::StorageResult<std::vector<storage::NodeRecord>> node_candidates(WriteRun& run,
                                                                          const storage::Snapshot& snapshot,
                                                                          const std::string& label,
                                                                          const Conditions& conditions) {
  if (conditions.id) {
    VELKOR_ASSIGN_OR_RETURN(std::optional<storage::NodeRecord> node, snapshot.lookup_node(label, *conditions.id));
    std::vector<storage::NodeRecord> out;
    if (node) out.push_back(std::move(*node));
    return out;
  }
  for (const auto& [property, wanted] : conditions.properties) {
    std::optional<core::PropertyValue> value = seek_value(wanted);
    if (!value) continue;
    VELKOR_ASSIGN_OR_RETURN(auto found, run.ws.nodes_with_value(snapshot, label, property, *value));
    if (found) return std::move(*found);
  }
  return snapshot.scan_label_nodes(label, std::nullopt, {});
}

// Candidate rows: `row` with `pattern.variable` bound to each matching node.
CheckResult scan_node_pattern(WriteRun& run, const storage::Snapshot& snapshot, const plan::CreateNode& pattern,
                              const Row& row, Rows& out) {
  VELKOR_ASSIGN_OR_RETURN(Conditions conditions, conditions_of(run, pattern.properties, row));
  auto nodes = node_candidates(run, snapshot, pattern.labels.front(), conditions);
  if (!nodes.ok()) return core::Err(walker::from_storage(nodes.error()));
  for (storage::NodeRecord& node : nodes.value()) {
    if (!node_matches(pattern, conditions, node)) continue;
    Row candidate = row;
    row_bind(candidate, pattern.variable, walker::node_value(std::move(node)));
    out.push_back(std::move(candidate));
  }
  return kDone;
}

core::Result<Rows, ExecError> match_relationships(WriteRun& run, const std::map<std::string, const plan::CreateNode*>& nodes,
                                                  const std::vector<const plan::CreateRelationship*>& rels,
                                                  const Row& row) {
  auto snapshot = run.ws.staged_snapshot();
  Rows candidates;
  const std::string& head = rels.front()->left;
  if (auto it = nodes.find(head); it != nodes.end()) {
    VELKOR_TRY(scan_node_pattern(run, *snapshot, *it->second, row, candidates));
  } else if (auto bound = row.find(head); bound != row.end() && bound->second.get_if<core::NodeValue>()) {
    candidates.push_back(row);
  } else {
    return core::Err(ExecError::runtime("MERGE head `" + head + "` not found in pattern or outer scope"));
  }
  for (const plan::CreateRelationship* rel : rels) {
    const plan::CreateNode* tail_pattern = nullptr;
    std::optional<core::NodeId> fixed_tail;
    if (auto it = nodes.find(rel->right); it != nodes.end()) {
      tail_pattern = it->second;
    } else if (auto bound = row.find(rel->right); bound != row.end() && bound->second.get_if<core::NodeValue>()) {
      fixed_tail = bound->second.get_if<core::NodeValue>()->id;
    } else {
      return core::Err(ExecError::runtime("MERGE tail `" + rel->right + "` not found in pattern or outer scope"));
    }
    if (rel->direction == plan::Direction::kBoth) {
      return core::Err(ExecError::runtime("MERGE relationship must be directed"));
    }
    bool outgoing = rel->direction == plan::Direction::kOutgoing;
    Rows next;
    for (const Row& candidate : candidates) {
      auto left = candidate.find(rel->left);
      if (left == candidate.end() || left->second.get_if<core::NodeValue>() == nullptr) continue;
      const core::NodeId left_id = left->second.get_if<core::NodeValue>()->id;
      auto edges = outgoing ? snapshot->out_edges(rel->edge_type, left_id) : snapshot->in_edges(rel->edge_type, left_id);
      if (!edges.ok()) return core::Err(walker::from_storage(edges.error()));
      VELKOR_ASSIGN_OR_RETURN(Conditions rel_conditions, conditions_of(run, rel->properties, candidate));
      for (storage::EdgeRecord& edge : edges.value()) {
        const core::NodeId partner = outgoing ? edge.dst : edge.src;
        core::RuntimeValue tail_value;
        if (tail_pattern != nullptr) {
          auto found = snapshot->lookup_node(tail_pattern->labels.front(), partner);
          if (!found.ok()) return core::Err(walker::from_storage(found.error()));
          if (!found.value()) continue;
          VELKOR_ASSIGN_OR_RETURN(Conditions tail_conditions, conditions_of(run, tail_pattern->properties, candidate));
          if (!node_matches(*tail_pattern, tail_conditions, *found.value())) continue;
          tail_value = walker::node_value(std::move(*found.value()));
        } else {
          if (partner != *fixed_tail) continue;
          tail_value = row.find(rel->right)->second;
        }
        if (!properties_match(rel_conditions, edge.properties)) continue;
        Row extended = candidate;
        row_bind(extended, rel->right, std::move(tail_value));
        if (rel->variable) {
          row_bind(extended, *rel->variable,
                   core::RelValue{edge.edge_type, edge.src, edge.dst, walker::runtime_properties(edge.properties)});
        }
        next.push_back(std::move(extended));
      }
    }
    candidates = std::move(next);
  }
  return candidates;
}

}  // namespace

RowsResult write_merge(WriteRun& run, const plan::Merge& merge, const Row& row) {
  std::map<std::string, const plan::CreateNode*> nodes;
  std::vector<const plan::CreateRelationship*> rels;
  for (const plan::CreateElement& element : merge.pattern) {
    if (const auto* node = std::get_if<plan::CreateNode>(&element)) {
      nodes[node->variable] = node;
    } else {
      rels.push_back(&std::get<plan::CreateRelationship>(element));
    }
  }
  Rows matches;
  if (!rels.empty()) {
    VELKOR_ASSIGN_OR_RETURN(matches, match_relationships(run, nodes, rels, row));
  } else if (nodes.size() == 1) {
    auto snapshot = run.ws.staged_snapshot();
    VELKOR_TRY(scan_node_pattern(run, *snapshot, *nodes.begin()->second, row, matches));
  } else {
    return core::Err(ExecError::runtime("MERGE pattern must contain at least one node"));
  }
  if (matches.empty()) {
    VELKOR_ASSIGN_OR_RETURN(Row created, write_create(run, merge.pattern, row));
    VELKOR_ASSIGN_OR_RETURN(created, apply_set_items(run, merge.on_create, std::move(created)));
    Rows out;
    out.push_back(std::move(created));
    return out;
  }
  Rows out;
  for (Row& match : matches) {
    VELKOR_ASSIGN_OR_RETURN(Row applied, apply_set_items(run, merge.on_match, std::move(match)));
    out.push_back(std::move(applied));
  }
  return out;
}

}  // namespace velkor::query::write
