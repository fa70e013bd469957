#include "query/exec/walker/column_filtered_scan.h"

#include <algorithm>
#include <string_view>
#include <unordered_set>

#include "core/profile.h"
#include "query/exec/stop_poll.h"
#include "query/exec/walker/node_property_reads.h"
#include "storage/read/label_projected_scan.h"
#include "storage/read/partner_properties.h"
#include "storage/sst/property_predicate.h"

namespace velkor::query::walker {
namespace {

using storage::PredicateScalar;
using storage::PropertyPredicate;

void conjuncts(const Expr& expr, std::vector<const Expr*>& out) {
  if (const auto* binary = expr.as<BinaryExpr>(); binary != nullptr && binary->op == BinaryOp::kAnd) {
    conjuncts(*binary->left, out);
    conjuncts(*binary->right, out);
    return;
  }
  out.push_back(&expr);
}

// The value of a parameter or literal operand; none for any other
// expression (or a parameter not given, which the general path reports).
std::optional<core::RuntimeValue> constant_operand(const Walker& w, const Expr& expr) {
  if (const auto* parameter = expr.as<ParameterExpr>()) {
    auto it = w.params().find(parameter->name);
    if (it == w.params().end()) return std::nullopt;
    return it->second;
  }
  if (const auto* literal = expr.as<LiteralExpr>()) {
    const Literal& v = literal->value;
    switch (v.kind) {
      case LiteralKind::kInteger: return core::RuntimeValue(v.integer);
      case LiteralKind::kFloat: return core::RuntimeValue(v.number);
      case LiteralKind::kString: return core::RuntimeValue(v.text);
      case LiteralKind::kBool: return core::RuntimeValue(v.boolean);
      case LiteralKind::kNull: return std::nullopt;
    }
  }
  return std::nullopt;
}

// A value as the predicates' typed constant: integers, floats and texts,
// and booleans where only equality is asked.
std::optional<PredicateScalar> scalar_of(const core::RuntimeValue& value, bool ordered) {
  if (const auto* i = value.get_if<int64_t>()) return PredicateScalar::int64(*i);
  if (const auto* f = value.get_if<double>()) return PredicateScalar::float64(*f);
  if (const auto* s = value.get_if<std::string>()) return PredicateScalar::utf8(*s);
  if (const auto* b = value.get_if<bool>(); b != nullptr && !ordered) return PredicateScalar::boolean(*b);
  return std::nullopt;
}

std::optional<PropertyPredicate::Op> comparison_op(BinaryOp op, bool flipped) {
  switch (op) {
    case BinaryOp::kEq: return PropertyPredicate::Op::kEq;
    case BinaryOp::kLt: return flipped ? PropertyPredicate::Op::kGt : PropertyPredicate::Op::kLt;
    case BinaryOp::kLe: return flipped ? PropertyPredicate::Op::kGe : PropertyPredicate::Op::kLe;
    case BinaryOp::kGt: return flipped ? PropertyPredicate::Op::kLt : PropertyPredicate::Op::kGt;
    case BinaryOp::kGe: return flipped ? PropertyPredicate::Op::kLe : PropertyPredicate::Op::kGe;
    default: return std::nullopt;
  }
}

// One conjunct as a predicate of `variable`'s properties, or none.
std::optional<PropertyPredicate> predicate_of(const Walker& w, const Expr& expr, const std::string& variable) {
  if (const auto* in = expr.as<InExpr>()) {
    std::optional<std::string> property = plain_property(*in->element, variable);
    if (!property) return std::nullopt;
    std::optional<core::RuntimeValue> list = constant_operand(w, *in->list);
    if (!list) return std::nullopt;
    const auto* items = list->get_if<core::RuntimeList>();
    if (items == nullptr) return std::nullopt;
    std::vector<PredicateScalar> values;
    for (const core::RuntimeValue& item : *items) {
      std::optional<PredicateScalar> scalar = scalar_of(item, false);
      if (!scalar) return std::nullopt;
      values.push_back(std::move(*scalar));
    }
    return PropertyPredicate::in(std::move(*property), std::move(values));
  }
  const auto* binary = expr.as<BinaryExpr>();
  if (binary == nullptr) return std::nullopt;
  bool flipped = false;
  std::optional<std::string> property = plain_property(*binary->left, variable);
  const Expr* other = binary->right.operator->();
  if (!property) {
    property = plain_property(*binary->right, variable);
    other = binary->left.operator->();
    flipped = true;
  }
  if (!property) return std::nullopt;
  std::optional<PropertyPredicate::Op> op = comparison_op(binary->op, flipped);
  if (!op) return std::nullopt;
  std::optional<core::RuntimeValue> value = constant_operand(w, *other);
  if (!value) return std::nullopt;
  std::optional<PredicateScalar> scalar = scalar_of(*value, *op != PropertyPredicate::Op::kEq);
  if (!scalar) return std::nullopt;
  return PropertyPredicate::compare(*op, std::move(*property), std::move(*scalar));
}

// One predicate's test of a node's value: an IN list of texts alone by
// hash, every other one as the scan tests it.
class ValueTest {
 public:
  explicit ValueTest(const PropertyPredicate& predicate) : predicate_(predicate) {
    if (predicate.op != PropertyPredicate::Op::kIn || predicate.values.empty()) return;
    for (const PredicateScalar& value : predicate.values) {
      if (value.kind != PredicateScalar::Kind::kUtf8) return;
    }
    texts_.emplace();
    for (const PredicateScalar& value : predicate.values) texts_->insert(value.s);
  }

  bool passes(const core::PropertyValue* value) const {
    if (!texts_) return storage::predicate_matches(predicate_, value);
    // A text equals only a text: any other stored value fails, as it fails
    // each comparison with a text.
    const auto* text = value == nullptr ? nullptr : value->get_if<std::string>();
    return text != nullptr && texts_->contains(*text);
  }

 private:
  const PropertyPredicate& predicate_;
  std::optional<std::unordered_set<std::string_view>> texts_;
};

}  // namespace

bool few_enough_to_read_by_id(size_t passing, size_t scanned) {
  // A few nodes read by id cost little whatever the label's size; beyond
  // an eighth of the label, decoding every record costs less than the
  // spread page reads.
  constexpr size_t kAlwaysFew = 64;
  return passing <= kAlwaysFew || passing <= scanned / 8;
}

RowsResult whole_nodes_by_id(Walker& w, std::string_view label, std::span<const core::NodeId> ids,
                             const std::string& variable) {
  Rows rows;
  if (ids.empty()) return RowsResult(std::move(rows));
  auto found = w.snapshot().batch_lookup_nodes(label, ids);
  if (!found.ok()) return RowsResult(core::Err(from_storage(found.error())));
  rows.reserve(ids.size());
  StopPoll poll;
  for (std::optional<storage::NodeRecord>& record : found.value()) {
    if (auto stop = poll.step()) return RowsResult(core::Err(std::move(*stop)));
    if (!record) continue;
    rows.emplace_back().emplace(variable, node_value(std::move(*record)));
  }
  return RowsResult(std::move(rows));
}

namespace {

// The Filter over a labelled scan whose plan reads the nodes whole: the
// predicates are tested on their columns, and the passing nodes are read
// whole by id when few; none when many (the caller scans the records).
std::optional<RowsResult> whole_filtered_scan(Walker& w, const plan::NodeScan& scan,
                                              const std::vector<PropertyPredicate>& predicates) {
  std::vector<std::string> names;
  std::vector<size_t> tested;  // per predicate, its column among names
  for (const PropertyPredicate& predicate : predicates) {
    auto it = std::find(names.begin(), names.end(), predicate.property);
    tested.push_back(static_cast<size_t>(it - names.begin()));
    if (it == names.end()) names.push_back(predicate.property);
  }
  std::vector<ValueTest> tests;
  tests.reserve(predicates.size());
  for (const PropertyPredicate& predicate : predicates) tests.emplace_back(predicate);
  size_t scanned_nodes = 0;
  const storage::ProjectedKeep keep = [&](std::span<const core::PropertyValue* const> values) {
    ++scanned_nodes;
    for (size_t p = 0; p < tests.size(); ++p) {
      if (!tests[p].passes(values[tested[p]])) return false;
    }
    return true;
  };
  auto scanned = storage::scan_label_projected(w.snapshot(), *scan.label, names, &keep);
  if (!scanned.ok()) return RowsResult(core::Err(from_storage(scanned.error())));
  const storage::ProjectedNodes& nodes = scanned.value();
  if (!few_enough_to_read_by_id(nodes.size(), scanned_nodes)) return std::nullopt;
  core::profile::record("walker::column_filtered_scan.whole_by_id", 0);
  return whole_nodes_by_id(w, *scan.label, nodes.ids, scan.variable);
}

}  // namespace

std::optional<RowsResult> column_filtered_scan(Walker& w, const plan::Filter& op) {
  const auto* scan = op.input->as<plan::NodeScan>();
  if (scan == nullptr) return std::nullopt;
  if (!scan->required_properties && !scan->label) return std::nullopt;
  std::vector<const Expr*> parts;
  conjuncts(op.predicate, parts);
  std::vector<PropertyPredicate> predicates = scan->predicates;
  for (const Expr* part : parts) {
    std::optional<PropertyPredicate> predicate = predicate_of(w, *part, scan->variable);
    if (!predicate) return std::nullopt;
    predicates.push_back(std::move(*predicate));
  }
  if (!scan->required_properties) return whole_filtered_scan(w, *scan, predicates);
  core::profile::record("walker::column_filtered_scan.ran", 0);
  // The scan reads the tested properties alone; the others the plan reads
  // are read afterwards for the nodes that pass, which are most often a
  // few (a column of unique texts costs far more to decode whole than a
  // few thousand nodes' values).
  std::vector<std::string> tested_names;
  std::vector<size_t> tested;  // per predicate, its column among tested_names
  for (const PropertyPredicate& predicate : predicates) {
    auto it = std::find(tested_names.begin(), tested_names.end(), predicate.property);
    tested.push_back(static_cast<size_t>(it - tested_names.begin()));
    if (it == tested_names.end()) tested_names.push_back(predicate.property);
  }
  std::vector<ValueTest> tests;
  tests.reserve(predicates.size());
  for (const PropertyPredicate& predicate : predicates) tests.emplace_back(predicate);
  std::optional<std::string_view> label;
  if (scan->label) label = *scan->label;
  // Nodes that fail are dropped by the scan, before it keeps anything of them.
  const storage::ProjectedKeep keep = [&](std::span<const core::PropertyValue* const> values) {
    for (size_t p = 0; p < tests.size(); ++p) {
      if (!tests[p].passes(values[tested[p]])) return false;
    }
    return true;
  };
  auto scanned = storage::scan_label_projected(w.snapshot(), label, tested_names, &keep);
  if (!scanned.ok()) return RowsResult(core::Err(from_storage(scanned.error())));
  const storage::ProjectedNodes& nodes = scanned.value();
  // Each kept name (in map order, so that a node's properties are appended
  // in place) with where its values are: a tested column, or the late read.
  std::vector<std::string> kept = *scan->required_properties;
  std::sort(kept.begin(), kept.end());
  kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
  std::vector<std::string> late_names;
  std::vector<std::pair<bool, size_t>> sources;  // (late, column)
  for (const std::string& name : kept) {
    auto it = std::find(tested_names.begin(), tested_names.end(), name);
    if (it != tested_names.end()) {
      sources.emplace_back(false, static_cast<size_t>(it - tested_names.begin()));
    } else {
      sources.emplace_back(true, late_names.size());
      late_names.push_back(name);
    }
  }
  storage::PartnerProperties late;
  if (!late_names.empty() && nodes.size() > 0) {
    auto read = storage::fetch_partner_properties(w.snapshot(), label, nodes.ids, late_names);
    if (!read.ok()) return RowsResult(core::Err(from_storage(read.error())));
    late = std::move(read).value();
  }
  std::vector<core::LabelSet> label_sets;
  label_sets.reserve(nodes.label_sets.size());
  for (const auto& set : nodes.label_sets) label_sets.emplace_back(set.begin(), set.end());
  Rows rows;
  StopPoll poll;
  for (size_t k = 0; k < nodes.size(); ++k) {
    if (auto stop = poll.step()) return RowsResult(core::Err(std::move(*stop)));
    core::NodeValue node;
    node.id = nodes.ids[k];
    node.labels = label_sets[nodes.label_set[k]];
    for (size_t i = 0; i < kept.size(); ++i) {
      const auto [is_late, column] = sources[i];
      const core::PropertyValue* value =
          !is_late ? nodes.value(column, k) : late.held[k] != 0 ? late.value(column, k) : nullptr;
      if (value != nullptr) node.properties.emplace_hint(node.properties.end(), kept[i], runtime_from_property(*value));
    }
    rows.emplace_back().emplace(scan->variable, std::move(node));
  }
  return RowsResult(std::move(rows));
}

}  // namespace velkor::query::walker
