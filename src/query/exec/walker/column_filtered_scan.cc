#include "query/exec/walker/column_filtered_scan.h"

#include <algorithm>
#include <string_view>

#include "core/profile.h"
#include "query/exec/limits.h"
#include "query/exec/stop_poll.h"
#include "query/exec/walker/aggregate_state.h"
#include "query/exec/walker/node_property_reads.h"
#include "storage/read/label_projected_scan.h"
#include "storage/read/partner_properties.h"
#include "storage/sst/property_predicate.h"

namespace velkor::query::walker {
namespace {

using storage::ColumnTest;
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
    case BinaryOp::kEq:
    case BinaryOp::kNotEq: return PropertyPredicate::Op::kEq;
    case BinaryOp::kLt: return flipped ? PropertyPredicate::Op::kGt : PropertyPredicate::Op::kLt;
    case BinaryOp::kLe: return flipped ? PropertyPredicate::Op::kGe : PropertyPredicate::Op::kLe;
    case BinaryOp::kGt: return flipped ? PropertyPredicate::Op::kLt : PropertyPredicate::Op::kGt;
    case BinaryOp::kGe: return flipped ? PropertyPredicate::Op::kLe : PropertyPredicate::Op::kGe;
    default: return std::nullopt;
  }
}

// One conjunct as a test of `variable`'s properties, or none.
std::optional<ColumnTest> predicate_of(const Walker& w, const Expr& expr, const std::string& variable) {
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
    return ColumnTest{PropertyPredicate::in(std::move(*property), std::move(values)), false};
  }
  if (const auto* is_null = expr.as<IsNullExpr>()) {
    std::optional<std::string> property = plain_property(*is_null->operand, variable);
    if (!property) return std::nullopt;
    return ColumnTest{is_null->negated ? PropertyPredicate::is_not_null(std::move(*property))
                                       : PropertyPredicate::is_null(std::move(*property)),
                      false};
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
  return ColumnTest{PropertyPredicate::compare(*op, std::move(*property), std::move(*scalar)),
                    binary->op == BinaryOp::kNotEq};
}

// The Filter's conjuncts over `scan` with the scan's own predicates, as
// the tests a scan makes on its columns; none when one conjunct has
// another shape.
std::optional<std::vector<ColumnTest>> column_tests(const Walker& w, const plan::NodeScan& scan,
                                                    std::span<const plan::Filter* const> filters) {
  std::vector<ColumnTest> tests;
  for (const PropertyPredicate& predicate : scan.predicates) tests.push_back({predicate, false});
  for (const plan::Filter* filter : filters) {
    std::vector<const Expr*> parts;
    conjuncts(filter->predicate, parts);
    for (const Expr* part : parts) {
      std::optional<ColumnTest> test = predicate_of(w, *part, scan.variable);
      if (!test) return std::nullopt;
      tests.push_back(std::move(*test));
    }
  }
  return tests;
}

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
// tests run on their columns, and the passing nodes are read whole by id
// when few; none when many (the caller scans the records).
std::optional<RowsResult> whole_filtered_scan(Walker& w, const plan::NodeScan& scan,
                                              const std::vector<ColumnTest>& tests) {
  auto scanned = storage::scan_label_projected(w.snapshot(), *scan.label, {}, nullptr, tests);
  if (!scanned.ok()) return RowsResult(core::Err(from_storage(scanned.error())));
  const storage::ProjectedNodes& nodes = scanned.value();
  if (!few_enough_to_read_by_id(nodes.size(), nodes.scanned)) return std::nullopt;
  core::profile::record("walker::column_filtered_scan.whole_by_id", 0);
  return whole_nodes_by_id(w, *scan.label, nodes.ids, scan.variable);
}

}  // namespace

std::optional<RowsResult> column_filtered_scan(Walker& w, const plan::Filter& op) {
  const auto* scan = op.input->as<plan::NodeScan>();
  if (scan == nullptr) return std::nullopt;
  if (!scan->required_properties && !scan->label) return std::nullopt;
  const plan::Filter* filters[] = {&op};
  std::optional<std::vector<ColumnTest>> tests = column_tests(w, *scan, filters);
  if (!tests) return std::nullopt;
  if (!scan->required_properties) return whole_filtered_scan(w, *scan, *tests);
  core::profile::record("walker::column_filtered_scan.ran", 0);
  std::optional<std::string_view> label;
  if (scan->label) label = *scan->label;
  // The scan tests its columns and returns the kept properties it tested
  // (their columns are read anyway); the others are read afterwards for
  // the nodes that pass, which are most often a few (a column of unique
  // texts costs far more to decode whole than a few thousand nodes' values).
  std::vector<std::string> kept = *scan->required_properties;
  std::sort(kept.begin(), kept.end());
  kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
  std::vector<std::string> scanned_names;
  std::vector<std::string> late_names;
  std::vector<std::pair<bool, size_t>> sources;  // per kept name (in map order): (late, column)
  for (const std::string& name : kept) {
    const bool tested = std::any_of(tests->begin(), tests->end(),
                                    [&](const ColumnTest& test) { return test.property() == name; });
    std::vector<std::string>& into = tested ? scanned_names : late_names;
    sources.emplace_back(!tested, into.size());
    into.push_back(name);
  }
  auto scanned = storage::scan_label_projected(w.snapshot(), label, scanned_names, nullptr, *tests);
  if (!scanned.ok()) return RowsResult(core::Err(from_storage(scanned.error())));
  const storage::ProjectedNodes& nodes = scanned.value();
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
  rows.reserve(nodes.size());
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

std::optional<RowsResult> column_filtered_count(Walker& w, const plan::Aggregate& op, const plan::NodeScan& scan,
                                                std::span<const plan::Filter* const> filters) {
  if (!scan.label || !op.keys.empty() || filters.empty()) return std::nullopt;
  for (const plan::AggregateEntry& entry : op.aggregates) {
    if (entry.function != plan::AggregateFunction::kCount || entry.distinct) return std::nullopt;
    if (!entry.argument) continue;
    const auto* variable = entry.argument->as<VariableExpr>();
    if (variable == nullptr || variable->name.text != scan.variable) return std::nullopt;
  }
  std::optional<std::vector<ColumnTest>> tests = column_tests(w, scan, filters);
  if (!tests) return std::nullopt;
  // The scan's own operator frame.
  if (auto stop = deadline_error()) return RowsResult(core::Err(std::move(*stop)));
  core::profile::record("walker::column_filtered_scan.count", 0);
  auto counted = storage::count_label_projected(w.snapshot(), *scan.label, *tests);
  if (!counted.ok()) return RowsResult(core::Err(from_storage(counted.error())));
  // The row cap counts the scanned nodes, the Filters' input: those that
  // pass the scan's own predicates, counted apart only when a cap is set.
  size_t scanned = counted->scanned;
  if (!scan.predicates.empty()) {
    scanned = 0;
    if (current_row_cap()) {
      const std::span<const ColumnTest> pushed(tests->data(), scan.predicates.size());
      auto passing = storage::count_label_projected(w.snapshot(), *scan.label, pushed);
      if (!passing.ok()) return RowsResult(core::Err(from_storage(passing.error())));
      scanned = passing->passing;
    }
  }
  if (exceeds_row_cap(scanned)) return RowsResult(core::Err(ExecError::row_cap(*current_row_cap())));
  Row row;
  for (const plan::AggregateEntry& entry : op.aggregates) {
    AggregateState state(entry);
    state.add_present_rows(counted->passing);
    auto value = state.finish();
    if (!value.ok()) return RowsResult(core::Err(std::move(value).error()));
    row_bind(row, entry.alias, std::move(value).value());
  }
  Rows out;
  out.push_back(std::move(row));
  return RowsResult(std::move(out));
}

}  // namespace velkor::query::walker
