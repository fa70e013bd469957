#include "query/runner/schema_commands.h"

#include <algorithm>
#include <set>
#include <unordered_set>

#include "core/value_debug.h"

namespace velkor::query {
namespace {

const core::PropertyDefRepr* find_property_def(const core::Schema& schema, const std::string& label,
                                               const std::string& property) {
  auto def = schema.labels.find(label);
  if (def == schema.labels.end()) return nullptr;
  for (const core::PropertyDefRepr& p : def->second.properties) {
    if (p.name == property) return &p;
  }
  return nullptr;
}

std::optional<core::DataType> type_of(const core::PropertyValue& value) {
  using K = core::PropertyValue::Kind;
  using D = core::DataType::Kind;
  switch (value.kind()) {
    case K::kBool: return core::DataType::of(D::kBool);
    case K::kI64: return core::DataType::of(D::kInt64);
    case K::kF64: return core::DataType::of(D::kFloat64);
    case K::kStr: return core::DataType::of(D::kUtf8);
    case K::kBytes: return core::DataType::of(D::kBinary);
    case K::kDate: return core::DataType::of(D::kDate32);
    case K::kDateTime: return core::DataType::of(D::kTimestampMicrosUtc);
    default: return std::nullopt;
  }
}

storage::StorageResult<void> publish(const write::WriteSession& ws, core::Schema schema) {
  VELKOR_TRY(ws.session.commit_schema(std::move(schema)));
  if (ws.caches.property_indexes) ws.caches.property_indexes->clear();
  return {};
}

storage::StorageResult<void> fencing(const write::WriteSession& ws) {
  uint64_t current = ws.session.manifest().manifest.epoch;
  if (current > ws.session.identity().epoch) return core::Err(storage::StorageError::fenced(ws.session.identity().epoch, current));
  return {};
}

std::string join(const std::vector<std::string>& names, const char* separator) {
  std::string out;
  for (const std::string& name : names) {
    if (!out.empty()) out += separator;
    out += name;
  }
  return out;
}

// Fails when two nodes of `label` hold equal values for all of
// `properties`; `inferred`, when given, receives the type of the first
// value of a one-property key that has one.
storage::StorageResult<void> check_no_duplicates(const storage::Snapshot& snapshot, const std::string& label,
                                                 const std::vector<std::string>& properties,
                                                 std::optional<core::DataType>* inferred) {
  VELKOR_ASSIGN_OR_RETURN(std::vector<storage::NodeRecord> nodes, snapshot.scan_label_nodes(label, std::nullopt, {}));
  std::unordered_set<std::string> keys;
  for (const storage::NodeRecord& node : nodes) {
    std::string key;
    std::string pairs;
    bool complete = true;
    for (const std::string& p : properties) {
      auto it = node.properties.find(p);
      if (it == node.properties.end() || it->second.is_null()) {
        complete = false;
        break;
      }
      std::string debug = core::property_value_debug(it->second);
      if (!key.empty()) key += '\x01';
      key += debug;
      if (!pairs.empty()) pairs += ", ";
      pairs += p + "=" + debug;
    }
    if (!complete) continue;
    if (inferred && properties.size() == 1 && !*inferred) *inferred = type_of(node.properties.find(properties.front())->second);
    if (!keys.insert(key).second) {
      return core::Err(storage::StorageError::precondition("cannot create unique constraint on " + label + "(" +
                                                 join(properties, ", ") + "): duplicate (" + pairs +
                                                 ") already exists"));
    }
  }
  return {};
}

struct Listing {
  std::string name;
  std::string type;
  std::string label;
  std::vector<std::string> properties;
  auto key() const { return std::tie(name, type, label, properties); }
};

std::vector<Row> rows_of(std::vector<Listing> entries) {
  std::sort(entries.begin(), entries.end(), [](const Listing& a, const Listing& b) { return a.key() < b.key(); });
  std::vector<Row> rows;
  for (Listing& entry : entries) {
    Row row;
    row_bind(row, "name", entry.name);
    row_bind(row, "type", entry.type);
    row_bind(row, "entityType", "NODE");
    row_bind(row, "labelsOrTypes", core::RuntimeList{core::RuntimeValue(entry.label)});
    core::RuntimeList properties;
    for (std::string& p : entry.properties) properties.emplace_back(std::move(p));
    row_bind(row, "properties", std::move(properties));
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace

storage::StorageResult<void> create_index(const write::WriteSession& ws, const std::string& label,
                                          const std::string& property, bool if_not_exists) {
  VELKOR_TRY(fencing(ws));
  const core::Schema& schema = ws.schema();
  const core::PropertyDefRepr* existing = find_property_def(schema, label, property);
  if (existing != nullptr && existing->indexed) {
    if (if_not_exists) return {};
    return core::Err(storage::StorageError::precondition("an index on " + label + "(" + property + ") already exists"));
  }
  core::DataType type = core::DataType::of(core::DataType::Kind::kUtf8);
  if (existing != nullptr) {
    type = existing->data_type;
  } else {
    // From committed data only: a staged value may never land, and the
    // schema it typed would outlive it.
    storage::Snapshot committed(ws.session.take_snapshot(), ws.caches);
    if (ws.read_cache) committed.set_sst_cache(ws.read_cache);
    VELKOR_ASSIGN_OR_RETURN(std::vector<storage::NodeRecord> nodes, committed.scan_label_nodes(label, std::nullopt, {}));
    for (const storage::NodeRecord& node : nodes) {
      auto it = node.properties.find(property);
      if (it == node.properties.end() || it->second.is_null()) continue;
      if (auto inferred = type_of(it->second)) type = *inferred;
      break;
    }
  }
  core::Schema next = schema;
  VELKOR_TRY(core::declare_property(next.labels, label, property, type, false, true));
  return publish(ws, std::move(next));
}

storage::StorageResult<void> create_unique_constraint(const write::WriteSession& ws,
                                                      const std::optional<std::string>& name,
                                                      const std::string& label,
                                                      const std::vector<std::string>& properties, bool if_not_exists) {
  VELKOR_TRY(fencing(ws));
  if (properties.empty()) {
    return core::Err(storage::StorageError::precondition("a uniqueness constraint requires at least one property"));
  }
  std::set<std::string> seen;
  for (const std::string& p : properties) {
    if (!seen.insert(p).second) {
      return core::Err(storage::StorageError::precondition("property '" + p + "' is listed twice in the same constraint"));
    }
  }
  const core::Schema& schema = ws.schema();
  bool exists = false;
  const core::Constraint* named = name ? core::find_constraint(schema.constraints, *name) : nullptr;
  if (named != nullptr) {
    if (!core::constraints_equivalent(*named, label, properties)) {
      return core::Err(storage::StorageError::precondition("a constraint named '" + *name +
                                                 "' already exists with a different definition"));
    }
    exists = true;
  } else {
    for (const core::Constraint& c : schema.constraints) {
      if (core::constraints_equivalent(c, label, properties)) exists = true;
    }
    if (properties.size() == 1) {
      const core::PropertyDefRepr* def = find_property_def(schema, label, properties.front());
      if (def != nullptr && def->unique) exists = true;
    }
  }
  if (exists) {
    if (if_not_exists) return {};
    return core::Err(storage::StorageError::precondition("a uniqueness constraint on " + label + "(" + join(properties, ", ") +
                                               ") already exists"));
  }

  // The committed data must already satisfy it (nodes missing a property
  // or holding null take no part): staged writes may never land, so they
  // cannot make a duplicate go away. They cannot bring one in either: the
  // batch as it stands is checked too, since its commit would otherwise
  // land a duplicate under a declared constraint.
  storage::Snapshot committed(ws.session.take_snapshot(), ws.caches);
  if (ws.read_cache) committed.set_sst_cache(ws.read_cache);
  std::optional<core::DataType> inferred;
  VELKOR_TRY(check_no_duplicates(committed, label, properties, &inferred));
  VELKOR_TRY(check_no_duplicates(*ws.staged_snapshot(), label, properties, nullptr));
  core::Schema next = schema;
  if (properties.size() == 1) {
    const core::PropertyDefRepr* def = find_property_def(schema, label, properties.front());
    core::DataType type = def != nullptr ? def->data_type
                                         : inferred.value_or(core::DataType::of(core::DataType::Kind::kUtf8));
    VELKOR_TRY(core::declare_property(next.labels, label, properties.front(), type, true, false));
  }
  core::Constraint constraint;
  constraint.name = name ? *name : core::unique_constraint_name(label, properties);
  constraint.label = label;
  constraint.properties = properties;
  next.constraints.push_back(std::move(constraint));
  return publish(ws, std::move(next));
}

std::vector<std::string> schema_columns() { return {"name", "type", "entityType", "labelsOrTypes", "properties"}; }

std::vector<Row> show_index_rows(const storage::Manifest& manifest) {
  std::vector<Listing> entries;
  for (const auto& [label, def] : manifest.schema.labels) {
    for (const core::PropertyDefRepr& p : def.properties) {
      if (p.indexed) entries.push_back(Listing{"index_" + label + "_" + p.name, "RANGE", label, {p.name}});
    }
  }
  for (const auto& v : manifest.vector_indexes) entries.push_back(Listing{v.name, "VECTOR", v.label, {v.property}});
  for (const auto& t : manifest.text_indexes) entries.push_back(Listing{t.name, "FULLTEXT", t.label, t.properties});
  return rows_of(std::move(entries));
}

std::vector<Row> show_constraint_rows(const core::Schema& schema) {
  std::vector<Listing> entries;
  for (const core::Constraint& c : schema.constraints) {
    entries.push_back(Listing{c.name, "UNIQUENESS", c.label, c.properties});
  }
  for (const auto& [label, def] : schema.labels) {
    for (const core::PropertyDefRepr& p : def.properties) {
      if (!p.unique) continue;
      bool covered = std::any_of(schema.constraints.begin(), schema.constraints.end(), [&](const core::Constraint& c) {
        return core::constraints_equivalent(c, label, {p.name});
      });
      if (!covered) {
        entries.push_back(Listing{core::unique_constraint_name(label, {p.name}), "UNIQUENESS", label, {p.name}});
      }
    }
  }
  return rows_of(std::move(entries));
}

}  // namespace velkor::query
