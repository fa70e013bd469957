#include "query/runner/schema_commands.h"

#include <algorithm>
#include <functional>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "core/value_debug.h"
#include "storage/read/label_value_scan.h"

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

// The duplicate check's key of a stored value, into `scratch`: a text's
// bytes, tagged; every other kind's debug form, which begins with the
// kind's name, so no text key meets another kind's and two keys agree
// exactly when the debug forms do.
std::string_view value_key(const core::PropertyValue& value, std::string& scratch) {
  scratch.clear();
  if (const std::string* text = value.get_if<std::string>()) {
    scratch.push_back('\0');
    scratch += *text;
  } else {
    core::append_property_value_debug(scratch, value, false);
  }
  return scratch;
}

// Numbers the distinct values of a scan's dictionary so that two entries
// get one number exactly when their keys agree; entry 0 and nulls, no
// value, get 0. Entries are sorted by a hash of their key and only those
// sharing a hash are compared, so a dictionary of a million distinct texts
// costs a sort of a million pairs of words.
std::vector<uint32_t> value_numbers(const std::vector<const core::PropertyValue*>& dictionary) {
  struct Hashed {
    uint64_t hash;
    uint32_t entry;
  };
  std::vector<Hashed> hashed;
  hashed.reserve(dictionary.size());
  std::string scratch;
  for (size_t e = 1; e < dictionary.size(); ++e) {
    const core::PropertyValue* value = dictionary[e];
    if (value == nullptr || value->is_null()) continue;
    hashed.push_back({std::hash<std::string_view>{}(value_key(*value, scratch)), static_cast<uint32_t>(e)});
  }
  std::sort(hashed.begin(), hashed.end(), [](const Hashed& a, const Hashed& b) { return a.hash < b.hash; });
  std::vector<uint32_t> out(dictionary.size(), 0);
  uint32_t next = 1;
  std::string other;
  for (size_t i = 0; i < hashed.size();) {
    size_t end = i + 1;
    while (end < hashed.size() && hashed[end].hash == hashed[i].hash) ++end;
    if (end == i + 1) {
      out[hashed[i].entry] = next++;
    } else {
      // Entries sharing a hash: equal keys share a number.
      std::unordered_map<std::string, uint32_t> numbers;
      for (size_t j = i; j < end; ++j) {
        std::string key(value_key(*dictionary[hashed[j].entry], other));
        auto [at, added] = numbers.try_emplace(std::move(key), next);
        if (added) ++next;
        out[hashed[j].entry] = at->second;
      }
    }
    i = end;
  }
  return out;
}

// Fails when two nodes of `label` hold equal values for all of
// `properties`, naming the first node in id order whose values an earlier
// node already holds; `inferred`, when given, receives the type of the
// first value of a one-property key. Only the key's columns are read, and
// each distinct stored value is worked out once.
storage::StorageResult<void> check_no_duplicates(const storage::Snapshot& snapshot, const std::string& label,
                                                 const std::vector<std::string>& properties,
                                                 std::optional<core::DataType>* inferred) {
  VELKOR_ASSIGN_OR_RETURN(storage::LabelValues values,
                          storage::scan_label_values(snapshot, label, properties, {}, /*with_ids=*/false));
  std::vector<std::vector<uint32_t>> numbers;
  for (const auto& dictionary : values.dictionaries) numbers.push_back(value_numbers(dictionary));
  const size_t width = properties.size();
  std::vector<uint8_t> seen_one;  // one property: by value number
  std::unordered_set<std::string> seen_many;
  std::vector<uint32_t> key(width);
  for (size_t k = 0; k < values.rows; ++k) {
    bool complete = true;
    for (size_t i = 0; i < width && complete; ++i) {
      key[i] = numbers[i][values.codes[i][k]];
      complete = key[i] != 0;
    }
    if (!complete) continue;
    if (inferred && width == 1 && !*inferred) *inferred = type_of(*values.value(0, k));
    bool repeated = false;
    if (width == 1) {
      if (seen_one.size() <= key[0]) seen_one.resize(std::max<size_t>(key[0] + 1, seen_one.size() * 2));
      repeated = seen_one[key[0]] != 0;
      seen_one[key[0]] = 1;
    } else {
      repeated = !seen_many.emplace(reinterpret_cast<const char*>(key.data()), width * sizeof(uint32_t)).second;
    }
    if (!repeated) continue;
    std::string pairs;
    for (size_t i = 0; i < width; ++i) {
      if (!pairs.empty()) pairs += ", ";
      pairs += properties[i] + "=" + core::property_value_debug(*values.value(i, k));
    }
    return core::Err(storage::StorageError::precondition("cannot create unique constraint on " + label + "(" +
                                                         join(properties, ", ") + "): duplicate (" + pairs +
                                                         ") already exists"));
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
    const std::string names[] = {property};
    VELKOR_ASSIGN_OR_RETURN(storage::LabelValues values,
                            storage::scan_label_values(committed, label, names, {}, /*with_ids=*/false));
    for (size_t k = 0; k < values.rows; ++k) {
      const core::PropertyValue* value = values.value(0, k);
      if (value == nullptr || value->is_null()) continue;
      if (auto inferred = type_of(*value)) type = *inferred;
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
  // With nothing staged the staged view is the committed one, just checked.
  if (!ws.session.pending().empty()) VELKOR_TRY(check_no_duplicates(*ws.staged_snapshot(), label, properties, nullptr));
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
