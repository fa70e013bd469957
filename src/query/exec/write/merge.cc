// MERGE: match the pattern on the staged state as it is when the row
// starts; without a match create it whole. Property entries (and a $map
// written in their place) compare by value: integers and floats
// numerically, lists and maps element by element, every other kind by
// equal content; Null matches Null.
#include <cmath>
#include <cstdint>
#include <map>

#include "query/exec/value_semantics.h"
#include "query/exec/walker/run.h"
#include "query/exec/write/write_ops.h"

namespace velkor::query::write {
namespace {

// A pattern tail found by lookup among at most this many nodes is tried by
// key; more are met by reading the left node's edges.
constexpr size_t kFewTails = 16;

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
// every stored value merge_equal accepts: a string, a boolean, an integer
// or a float; an integral number beyond 2^53 in magnitude is not exact in
// the other numeric kind, so its equals may not share its index key.
std::optional<core::PropertyValue> seek_value(const core::RuntimeValue& wanted) {
  constexpr int64_t kExact = int64_t{1} << 53;
  if (const auto* text = wanted.get_if<std::string>()) return core::PropertyValue(*text);
  if (const auto* b = wanted.get_if<bool>()) return core::PropertyValue(*b);
  if (const auto* i = wanted.get_if<int64_t>(); i != nullptr && *i >= -kExact && *i <= kExact) {
    return core::PropertyValue(*i);
  }
  if (const auto* f = wanted.get_if<double>()) {
    const bool integral = std::trunc(*f) == *f;  // false for NaN and the infinities
    if (!integral || std::fabs(*f) <= static_cast<double>(kExact)) return core::PropertyValue(*f);
  }
  return std::nullopt;
}

// The nodes that may match found by lookup: the one of the wanted id, or
// those listed under the most selective wanted value; nothing when no
// wanted value can be looked up or even the best lists more than `most`.
storage::StorageResult<std::optional<std::vector<storage::NodeRecord>>> looked_up_candidates(
    WriteRun& run, const storage::Snapshot& snapshot, const std::string& label, const Conditions& conditions,
    size_t most) {
  using Found = std::optional<std::vector<storage::NodeRecord>>;
  if (conditions.id) {
    VELKOR_ASSIGN_OR_RETURN(std::optional<storage::NodeRecord> node, snapshot.lookup_node(label, *conditions.id));
    std::vector<storage::NodeRecord> out;
    if (node) out.push_back(std::move(*node));
    return Found(std::move(out));
  }
  std::vector<storage::WantedValue> wanted;
  for (const auto& [property, value] : conditions.properties) {
    if (std::optional<core::PropertyValue> sought = seek_value(value)) wanted.push_back({property, std::move(*sought)});
  }
  if (wanted.empty()) return Found();
  return run.ws.nodes_with_values(snapshot, label, wanted, most, &run.committed_values);
}

// The nodes that may match: those found by lookup, or else the label's
// every node.
storage::StorageResult<std::vector<storage::NodeRecord>> node_candidates(WriteRun& run,
                                                                          const storage::Snapshot& snapshot,
                                                                          const std::string& label,
                                                                          const Conditions& conditions) {
  VELKOR_ASSIGN_OR_RETURN(auto found, looked_up_candidates(run, snapshot, label, conditions, SIZE_MAX));
  if (found) return std::move(*found);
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
      VELKOR_ASSIGN_OR_RETURN(Conditions rel_conditions, conditions_of(run, rel->properties, candidate));
      auto emit = [&](storage::EdgeRecord& edge, core::RuntimeValue tail_value) {
        Row extended = candidate;
        row_bind(extended, rel->right, std::move(tail_value));
        if (rel->variable) {
          row_bind(extended, *rel->variable,
                   core::RelValue{edge.edge_type, edge.src, edge.dst, walker::runtime_properties(edge.properties)});
        }
        next.push_back(std::move(extended));
      };
      // A known tail, or a few nodes that may be it, are tried edge by edge
      // by key: the left node's edges may be many, and grow with every row
      // that adds one.
      std::optional<std::vector<storage::NodeRecord>> tails;
      if (tail_pattern != nullptr) {
        VELKOR_ASSIGN_OR_RETURN(Conditions tail_conditions, conditions_of(run, tail_pattern->properties, candidate));
        auto found = looked_up_candidates(run, *snapshot, tail_pattern->labels.front(), tail_conditions, kFewTails);
        if (!found.ok()) return core::Err(walker::from_storage(found.error()));
        tails = std::move(found).value();
        if (tails) {
          std::erase_if(*tails, [&](const storage::NodeRecord& node) {
            return !node_matches(*tail_pattern, tail_conditions, node);
          });
        }
      }
      if (fixed_tail || tails) {
        std::vector<core::RuntimeValue> tail_values;
        std::vector<core::NodeId> tail_ids;
        if (fixed_tail) {
          tail_ids.push_back(*fixed_tail);
          tail_values.push_back(row.find(rel->right)->second);
        } else {
          for (storage::NodeRecord& node : *tails) {
            tail_ids.push_back(node.id);
            tail_values.push_back(walker::node_value(std::move(node)));
          }
        }
        for (size_t t = 0; t < tail_ids.size(); ++t) {
          auto edge = outgoing ? snapshot->edge_between(rel->edge_type, left_id, tail_ids[t])
                               : snapshot->edge_between(rel->edge_type, tail_ids[t], left_id);
          if (!edge.ok()) return core::Err(walker::from_storage(edge.error()));
          if (!edge.value() || !properties_match(rel_conditions, edge.value()->properties)) continue;
          emit(*edge.value(), std::move(tail_values[t]));
        }
        continue;
      }
      auto edges = outgoing ? snapshot->out_edges(rel->edge_type, left_id) : snapshot->in_edges(rel->edge_type, left_id);
      if (!edges.ok()) return core::Err(walker::from_storage(edges.error()));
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
        emit(edge, std::move(tail_value));
      }
    }
    candidates = std::move(next);
  }
  return candidates;
}

}  // namespace

CheckResult look_up_merge_values(WriteRun& run, const plan::Merge& merge, const Rows& rows) {
  if (rows.size() < 2) return kDone;  // a lone row looks up its own values
  // Per (label, property) of a node pattern the rows look up, their values.
  std::map<std::pair<std::string, std::string>, std::vector<core::PropertyValue>> values;
  for (const plan::CreateElement& element : merge.pattern) {
    const auto* node = std::get_if<plan::CreateNode>(&element);
    if (node == nullptr || node->labels.empty()) continue;
    for (const Row& row : rows) {
      if (row.find(node->variable) != row.end()) continue;  // bound: not looked up
      auto conditions = conditions_of(run, node->properties, row);
      if (!conditions.ok() || conditions.value().id) continue;
      for (const auto& [property, value] : conditions.value().properties) {
        if (std::optional<core::PropertyValue> sought = seek_value(value)) {
          values[{node->labels.front(), property}].push_back(std::move(*sought));
        }
      }
    }
  }
  for (const auto& [place, wanted] : values) {
    auto looked_up = run.ws.look_up_committed_values(run.committed_values, place.first, place.second, wanted);
    if (!looked_up.ok()) return core::Err(walker::from_storage(looked_up.error()));
  }
  return kDone;
}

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
