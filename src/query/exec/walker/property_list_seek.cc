// A Filter over a labelled node scan that keeps only nodes whose unique or
// indexed property is in a list (`v.p IN $names`, `v.p IN [1, 2]`) looks each
// distinct element up instead of reading every node of the label. The whole
// predicate still runs over the looked-up rows, so the other conjuncts and
// the exact IN semantics (nulls, kinds) decide as they would over the scan.
#include "query/exec/walker/property_list_seek.h"

#include <cmath>
#include <cstring>
#include <map>
#include <unordered_set>

#include "core/profile.h"
#include "query/exec/walker/id_list_seek.h"
#include "query/exec/walker/special_paths.h"
#include "query/plan/plan_utils.h"
#include "storage/read/equality_seek.h"
#include "storage/read/property_index_registry.h"
#include "storage/read/snapshot.h"
#include "storage/sst/property_predicate.h"

namespace velkor::query::walker {
namespace {

struct PropertyList {
  const std::string* property = nullptr;
  const Expr* list = nullptr;
};

bool reads_no_variable(const Expr& e) {
  plan::NameSet names;
  plan::expression_variables(e, names);
  return names.empty();
}

std::optional<PropertyList> property_list_of(const Expr& conjunct, const std::string& var) {
  const auto* in = conjunct.as<InExpr>();
  if (in == nullptr) return std::nullopt;
  const auto* property = in->element->as<PropertyExpr>();
  if (property == nullptr || property->key.text == "_id") return std::nullopt;
  const auto* base = property->base->as<VariableExpr>();
  if (base == nullptr || base->name.text != var || !reads_no_variable(*in->list)) return std::nullopt;
  return PropertyList{&property->key.text, &*in->list};
}

std::optional<PropertyList> find_property_list(const Expr& predicate, const std::string& var) {
  if (const auto* both = predicate.as<BinaryExpr>(); both != nullptr && both->op == BinaryOp::kAnd) {
    if (auto found = find_property_list(*both->left, var)) return found;
    return find_property_list(*both->right, var);
  }
  return property_list_of(predicate, var);
}

enum class Lookup : unsigned char { kNone, kUnique, kIndexed };

// How the label's property can be looked up: a unique property (declared so
// or by a one-property unique constraint) or an indexed one.
Lookup lookup_of(const core::Schema& schema, const std::string& label, const std::string& property) {
  for (const core::Constraint& constraint : schema.constraints) {
    if (constraint.kind == core::ConstraintKind::kUnique && constraint.label == label &&
        constraint.properties.size() == 1 && constraint.properties[0] == property) {
      return Lookup::kUnique;
    }
  }
  auto found = schema.labels.find(label);
  if (found == schema.labels.end()) return Lookup::kNone;
  for (const core::PropertyDefRepr& def : found->second.properties) {
    if (def.name != property) continue;
    if (def.unique) return Lookup::kUnique;
    if (def.indexed) return Lookup::kIndexed;
  }
  return Lookup::kNone;
}

// The stored values an element can equal. The lookups match the stored kind
// exactly, while IN compares numbers by value: an integral number is sought
// as an integer and as a float, and the filter then decides. Nothing for an
// element no lookup can serve (a list, a map, a float integral beyond the
// integers a double holds exactly).
std::optional<std::vector<core::PropertyValue>> sought_values(const core::RuntimeValue& element) {
  constexpr double kExactIntegers = 9007199254740992.0;  // 2^53
  std::vector<core::PropertyValue> values;
  if (element.is_null()) return values;  // equals nothing
  if (const bool* b = element.get_if<bool>()) {
    values.emplace_back(*b);
  } else if (const int64_t* i = element.get_if<int64_t>()) {
    values.emplace_back(*i);
    values.emplace_back(static_cast<double>(*i));
  } else if (const double* f = element.get_if<double>()) {
    values.emplace_back(*f);
    if (*f == 0) values.emplace_back(-*f);  // 0.0 and -0.0 are equal numbers
    if (std::isfinite(*f) && std::trunc(*f) == *f) {
      if (std::fabs(*f) >= kExactIntegers) return std::nullopt;
      values.emplace_back(static_cast<int64_t>(*f));
    }
  } else if (const std::string* s = element.get_if<std::string>()) {
    values.emplace_back(*s);
  } else {
    return std::nullopt;
  }
  return values;
}

// Equal for two sought values exactly when they are the same kind with the
// same contents (a float by its bits, so 0.0 and -0.0 are both sought).
std::string dedup_key(const core::PropertyValue& value) {
  if (const bool* b = value.get_if<bool>()) return *b ? "b1" : "b0";
  if (const int64_t* i = value.get_if<int64_t>()) return "i" + std::to_string(*i);
  if (const double* f = value.get_if<double>()) {
    uint64_t bits = 0;
    std::memcpy(&bits, f, sizeof bits);
    return "f" + std::to_string(bits);
  }
  return "s" + *value.get_if<std::string>();
}

// The nodes of the label whose property holds `value` (same kind), added to
// `found` by id; false when no lookup serves the value (the scan answers).
core::Result<bool, ExecError> look_up(Walker& w, const std::string& label, const std::string& property, Lookup lookup,
                                      const core::PropertyValue& value,
                                      std::map<core::NodeId, storage::NodeRecord>& found) {
  const std::string* text = value.get_if<std::string>();
  if (text != nullptr && lookup == Lookup::kUnique) {
    auto one = w.snapshot().lookup_node_by_property(label, property, *text);
    if (!one.ok()) return core::Err(from_storage(one.error()));
    if (one.value()) found.try_emplace(one.value()->id, std::move(*one.value()));
    return true;
  }
  auto seeked = storage::seek_nodes_by_value(w.snapshot(), label, property, value, storage::NodeLsn::kOmitted);
  if (!seeked.ok()) return core::Err(from_storage(seeked.error()));
  std::optional<std::vector<storage::NodeRecord>> records = std::move(seeked).value();
  if (!records && text != nullptr) {
    auto indexed = w.snapshot().lookup_nodes_by_property(label, property, *text);
    if (!indexed.ok()) return core::Err(from_storage(indexed.error()));
    records = std::move(indexed).value();
  }
  if (!records) return false;
  for (storage::NodeRecord& record : *records) {
    core::NodeId id = record.id;
    found.try_emplace(id, std::move(record));
  }
  return true;
}

// look_up for every sought value, the candidates of all of them read in one
// batch; false (nothing added) when the directories cannot serve them all,
// a kept in-memory index answers unique lookups, or the values are too few
// or too many (then value by value).
core::Result<bool, ExecError> batch_look_up(Walker& w, const std::string& label, const std::string& property,
                                            Lookup lookup, const std::vector<core::PropertyValue>& sought,
                                            std::map<core::NodeId, storage::NodeRecord>& found) {
  const storage::Snapshot& snapshot = w.snapshot();
  // Many values could make the batch decode whole node tables, which a
  // client with cold caches pays for more than for reads node by node.
  constexpr size_t kMostBatchedValues = 256;
  if (sought.size() < 2 || sought.size() > kMostBatchedValues) return false;
  if (lookup == Lookup::kUnique && snapshot.property_indexes() &&
      snapshot.property_indexes()->get(snapshot.version(), label, property)) {
    return false;
  }
  auto seeked = storage::seek_nodes_by_values(snapshot, label, property, sought);
  if (!seeked.ok()) return core::Err(from_storage(seeked.error()));
  if (!seeked.value()) return false;
  std::vector<std::vector<storage::NodeRecord>>& lists = *seeked.value();
  for (size_t i = 0; i < sought.size(); ++i) {
    std::vector<storage::NodeRecord>& list = lists[i];
    // A unique text lookup answers one node: of several matches, the
    // greatest id, as the unique lookup itself does.
    if (lookup == Lookup::kUnique && sought[i].get_if<std::string>() != nullptr && list.size() > 1) {
      list.erase(list.begin(), list.end() - 1);
    }
    for (storage::NodeRecord& record : list) {
      core::NodeId id = record.id;
      found.try_emplace(id, std::move(record));
    }
  }
  return true;
}

// The stored values a pushed-down IN constant can equal, as sought_values;
// nothing for kinds no lookup serves.
std::optional<std::vector<core::PropertyValue>> sought_values(const storage::PredicateScalar& constant) {
  using Kind = storage::PredicateScalar::Kind;
  switch (constant.kind) {
    case Kind::kBool:
      return sought_values(core::RuntimeValue(constant.b));
    case Kind::kInt32:
    case Kind::kInt64:
      return sought_values(core::RuntimeValue(constant.i));
    case Kind::kFloat32:
    case Kind::kFloat64:
      return sought_values(core::RuntimeValue(constant.f));
    case Kind::kUtf8:
    case Kind::kLargeUtf8:
      return sought_values(core::RuntimeValue(constant.s));
    default:
      return std::nullopt;
  }
}

// The distinct values to look up for `elements`; none when one cannot be
// served or there are too many for lookups to beat the scan.
template <typename Element>
std::optional<std::vector<core::PropertyValue>> distinct_sought(const storage::Snapshot& snapshot,
                                                                const std::vector<Element>& elements) {
  if (elements.size() > kMaxSeekListLength) return std::nullopt;
  std::vector<core::PropertyValue> sought;
  for (const Element& element : elements) {
    std::optional<std::vector<core::PropertyValue>> values = sought_values(element);
    if (!values) return std::nullopt;
    for (core::PropertyValue& one : *values) sought.push_back(std::move(one));
  }
  std::unordered_set<std::string> seen;
  std::erase_if(sought, [&](const core::PropertyValue& one) { return !seen.insert(dedup_key(one)).second; });
  if (scan_is_cheaper(snapshot, sought.size())) return std::nullopt;
  return sought;
}

// The records of the label whose property holds one of `sought`, ascending
// by id and once each, into `records`; false when a value has no lookup
// (the scan answers). Errors: those of the lookups.
std::optional<ExecError> look_up_all(Walker& w, const std::string& label, const std::string& property, Lookup lookup,
                                     const std::vector<core::PropertyValue>& sought,
                                     std::vector<storage::NodeRecord>& records, bool& served) {
  std::map<core::NodeId, storage::NodeRecord> found;
  served = false;
  auto batch = batch_look_up(w, label, property, lookup, sought, found);
  if (!batch.ok()) return std::move(batch).error();
  for (size_t i = 0; !batch.value() && i < sought.size(); ++i) {
    auto one_served = look_up(w, label, property, lookup, sought[i], found);
    if (!one_served.ok()) return std::move(one_served).error();
    if (!one_served.value()) return std::nullopt;
  }
  records.reserve(found.size());
  for (auto& [id, record] : found) records.push_back(std::move(record));
  served = true;
  return std::nullopt;
}

// The scan's pushed-down IN on a property with a lookup, if any.
const storage::PropertyPredicate* pushed_list_of(const storage::Snapshot& snapshot, const plan::NodeScan& scan,
                                                 Lookup& lookup) {
  if (!scan.label) return nullptr;
  for (const storage::PropertyPredicate& predicate : scan.predicates) {
    if (predicate.op != storage::PropertyPredicate::Op::kIn) continue;
    lookup = lookup_of(snapshot.schema(), *scan.label, predicate.property);
    if (lookup != Lookup::kNone) return &predicate;
  }
  return nullptr;
}

}  // namespace

bool may_seek_pushed_property_list(const storage::Snapshot& snapshot, const plan::NodeScan& scan) {
  Lookup lookup = Lookup::kNone;
  return pushed_list_of(snapshot, scan, lookup) != nullptr;
}

std::optional<RowsResult> pushed_property_list_seek(Walker& w, const plan::NodeScan& scan) {
  if (!special_path_on("property_list_seek")) return std::nullopt;
  Lookup lookup = Lookup::kNone;
  const storage::PropertyPredicate* list = pushed_list_of(w.snapshot(), scan, lookup);
  if (list == nullptr) return std::nullopt;
  std::optional<std::vector<core::PropertyValue>> sought = distinct_sought(w.snapshot(), list->values);
  if (!sought) return std::nullopt;
  std::vector<storage::NodeRecord> records;
  bool served = false;
  if (auto failed = look_up_all(w, *scan.label, list->property, lookup, *sought, records, served)) {
    return std::optional<RowsResult>(std::in_place, core::Err(std::move(*failed)));
  }
  if (!served) return std::nullopt;
  core::profile::record("walker::property_list_seek.ran", 0);
  // The scan's predicates, this IN among them, decide over the looked-up rows.
  return RowsResult(scan_rows_of(scan, std::move(records)));
}

std::optional<RowsResult> property_list_seek(Walker& w, const plan::Filter& op) {
  if (!special_path_on("property_list_seek")) return std::nullopt;
  const auto* scan = op.input->as<plan::NodeScan>();
  if (scan == nullptr || !scan->label) return std::nullopt;
  std::optional<PropertyList> source = find_property_list(op.predicate, scan->variable);
  if (!source) return std::nullopt;
  const Lookup lookup = lookup_of(w.snapshot().schema(), *scan->label, *source->property);
  if (lookup == Lookup::kNone) return std::nullopt;

  // Evaluated once, as it reads no row. When it fails, or is not a list, the
  // scan answers, so that the filter reports (or ignores) it as it would.
  auto value = evaluate(*source->list, Row{}, w.eval());
  if (!value.ok()) return std::nullopt;
  const auto* list = value.value().get_if<core::RuntimeList>();
  if (list == nullptr) return std::nullopt;
  std::optional<std::vector<core::PropertyValue>> sought = distinct_sought(w.snapshot(), *list);
  if (!sought) return std::nullopt;
  std::vector<storage::NodeRecord> records;
  bool served = false;
  if (auto failed = look_up_all(w, *scan->label, *source->property, lookup, *sought, records, served)) {
    return std::optional<RowsResult>(std::in_place, core::Err(std::move(*failed)));
  }
  if (!served) return std::nullopt;
  core::profile::record("walker::property_list_seek.ran", 0);
  return filter(w, op, scan_rows_of(*scan, std::move(records)));
}

}  // namespace velkor::query::walker
