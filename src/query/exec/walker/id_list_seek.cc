// A Filter over a node scan that keeps only nodes whose id is in a list
// (`v._id IN $ids`, `id(v) IN [...]`, `elementId(v) IN ...`, or `v._id = $id`)
// looks the listed ids up instead of reading the whole label. The whole
// predicate still runs over the looked-up rows, so the other conjuncts and
// the exact IN semantics (nulls included) decide as they would over the scan.
#include "query/exec/walker/id_list_seek.h"

#include <algorithm>
#include <cctype>
#include <string_view>

#include "core/node_id.h"
#include "core/profile.h"
#include "query/exec/walker/special_paths.h"
#include "query/plan/plan_utils.h"
#include "storage/sst/property_predicate.h"

namespace velkor::query::walker {
namespace {

// Longer lists are cheaper to answer by the scan than one lookup per id, and
// so are lists past a fraction of the stored nodes (a few are looked up
// whatever the store holds).
constexpr size_t kAlwaysLookedUpIds = 256;
constexpr uint64_t kStoredNodesPerLookup = 8;

// The rows of the node tables: at least the nodes a labelled scan reads from
// them (more, as every label and old version counts).
uint64_t node_table_rows(const storage::Snapshot& snapshot) {
  uint64_t rows = 0;
  for (const storage::SstDescriptor& table : snapshot.ssts()) {
    if (table.kind == storage::SstKind::kNodes) rows += table.row_count;
  }
  return rows;
}


bool is_variable(const Expr& e, const std::string& var) {
  const auto* ref = e.as<VariableExpr>();
  return ref != nullptr && ref->name.text == var;
}

// `v._id`, `id(v)` or `elementId(v)`: each yields the node's formatted id.
bool reads_node_id(const Expr& e, const std::string& var) {
  if (const auto* property = e.as<PropertyExpr>()) {
    return property->key.text == "_id" && is_variable(*property->base, var);
  }
  const auto* call = e.as<FunctionCallExpr>();
  if (call == nullptr || call->distinct || call->name.size() != 1 || call->args.size() != 1) return false;
  std::string name = call->name.front().text;
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return (name == "id" || name == "elementid") && is_variable(call->args.front(), var);
}

bool reads_no_variable(const Expr& e) {
  plan::NameSet names;
  plan::expression_variables(e, names);
  return names.empty();
}

// The expression naming the wanted ids, and whether it is one id (=) rather
// than a list (IN).
struct IdSource {
  const Expr* expr = nullptr;
  bool single = false;
};

std::optional<IdSource> id_source_of(const Expr& conjunct, const std::string& var) {
  if (const auto* in = conjunct.as<InExpr>()) {
    if (reads_node_id(*in->element, var) && reads_no_variable(*in->list)) return IdSource{&*in->list, false};
    return std::nullopt;
  }
  const auto* eq = conjunct.as<BinaryExpr>();
  if (eq == nullptr || eq->op != BinaryOp::kEq) return std::nullopt;
  if (reads_node_id(*eq->left, var) && reads_no_variable(*eq->right)) return IdSource{&*eq->right, true};
  if (reads_node_id(*eq->right, var) && reads_no_variable(*eq->left)) return IdSource{&*eq->left, true};
  return std::nullopt;
}

std::optional<IdSource> find_id_source(const Expr& predicate, const std::string& var) {
  if (const auto* both = predicate.as<BinaryExpr>(); both != nullptr && both->op == BinaryOp::kAnd) {
    if (auto found = find_id_source(*both->left, var)) return found;
    return find_id_source(*both->right, var);
  }
  return id_source_of(predicate, var);
}

// Only a text that is exactly some node's formatted id can equal v._id; any
// other value (null, a number, a malformed or differently written text)
// matches no node, so it names no lookup.
void add_if_node_id(const core::RuntimeValue& value, std::vector<core::NodeId>& ids) {
  const auto* text = value.get_if<std::string>();
  if (text == nullptr) return;
  auto parsed = core::parse_node_id(*text);
  if (!parsed.ok() || core::format_node_id(parsed.value()) != *text) return;
  ids.push_back(parsed.value());
}

bool matches_scan_predicates(const storage::NodeRecord& record, const plan::NodeScan& scan) {
  for (const storage::PropertyPredicate& predicate : scan.predicates) {
    auto found = record.properties.find(predicate.property);
    if (!storage::predicate_matches(predicate, found == record.properties.end() ? nullptr : &found->second)) {
      return false;
    }
  }
  return true;
}

// The record as the scan would give it: only the properties it was asked for.
void keep_required_properties(storage::NodeRecord& record, const plan::NodeScan& scan) {
  if (!scan.required_properties) return;
  const std::vector<std::string>& wanted = *scan.required_properties;
  std::erase_if(record.properties, [&](const auto& entry) {
    return std::find(wanted.begin(), wanted.end(), entry.first) == wanted.end();
  });
}

}  // namespace

bool scan_is_cheaper(const storage::Snapshot& snapshot, size_t lookups) {
  return lookups > kAlwaysLookedUpIds && lookups * kStoredNodesPerLookup > node_table_rows(snapshot);
}

Rows scan_rows_of(const plan::NodeScan& scan, std::vector<storage::NodeRecord> records) {
  Rows rows;
  rows.reserve(records.size());
  for (storage::NodeRecord& record : records) {
    if (!matches_scan_predicates(record, scan)) continue;
    keep_required_properties(record, scan);
    Row row;
    row.emplace(scan.variable, node_value(std::move(record)));
    rows.push_back(std::move(row));
  }
  return rows;
}

std::optional<RowsResult> id_list_seek(Walker& w, const plan::Filter& op) {
  if (!special_path_on("id_list_seek")) return std::nullopt;
  const auto* scan = op.input->as<plan::NodeScan>();
  if (scan == nullptr) return std::nullopt;
  std::optional<IdSource> source = find_id_source(op.predicate, scan->variable);
  if (!source) return std::nullopt;

  // Evaluated once, as it reads no row. When it fails, or is not a list, the
  // scan answers, so that the filter reports (or ignores) it as it would.
  auto value = evaluate(*source->expr, Row{}, w.eval());
  if (!value.ok()) return std::nullopt;
  std::vector<core::NodeId> ids;
  if (source->single) {
    add_if_node_id(value.value(), ids);
  } else {
    const auto* list = value.value().get_if<core::RuntimeList>();
    if (list == nullptr || list->size() > kMaxSeekListLength) return std::nullopt;
    ids.reserve(list->size());
    for (const core::RuntimeValue& item : *list) add_if_node_id(item, ids);
  }
  // Ascending and once each, as the scan yields them.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  if (scan_is_cheaper(w.snapshot(), ids.size())) return std::nullopt;

  // One point read per id, as the id seek does: for a thousand ids or more
  // the batch lookup decodes whole node tables, which a client with cold
  // caches pays for several times over.
  std::vector<storage::NodeRecord> found;
  found.reserve(ids.size());
  for (const core::NodeId& id : ids) {
    auto one = scan->label ? w.snapshot().lookup_node(*scan->label, id, storage::NodeLsn::kOmitted)
                           : w.snapshot().lookup_node_any_label(id, storage::NodeLsn::kOmitted);
    if (!one.ok()) return RowsResult(core::Err(from_storage(one.error())));
    if (one.value()) found.push_back(std::move(*one.value()));
  }
  core::profile::record("walker::id_list_seek.ran", 0);  // a count event: the seek answered
  return filter(w, op, scan_rows_of(*scan, std::move(found)));
}

}  // namespace velkor::query::walker
