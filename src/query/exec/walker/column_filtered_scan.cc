/*
 * Answers a filter over a node scan by testing property columns first and building nodes just for
 * those that pass. Filter conjuncts and the scan's pushed predicates become one list of column
 * tests, and if a conjunct cannot be turned into a test, an empty optional tells the caller to run
 * the operators another way. An engaged optional is final, whether it holds rows or an error. For
 * passing nodes, either the needed properties are fetched afterwards or whole records are read by
 * id. A plain count over the filtered scan takes its number from the tests without building nodes.
 */
#include "query/exec/walker/column_filtered_scan.h"

#include <algorithm>
#include <string_view>

#include "core/profile.h"
#include "query/exec/limits.h"
#include "query/exec/stop_poll.h"
#include "query/exec/walker/aggregate_state.h"
#include "query/exec/walker/node_property_reads.h"
#include "query/exec/walker/property_predicates.h"
#include "query/exec/walker/text_column_tests.h"
#include "storage/read/label_projected_scan.h"
#include "storage/read/partner_properties.h"
#include "storage/read/placed_properties.h"
#include "storage/sst/property_predicate.h"

namespace velkor::query::walker {

using storage::ColumnTest;
using storage::PropertyPredicate;

// All or nothing: the result covers the pushed predicates and every conjunct of every filter, or
// it is empty. A partial list would let through nodes that the untranslated conjunct rejects.
std::optional<std::vector<ColumnTest>> column_tests(const Walker& w, const plan::NodeScan& scan,
                                                    std::span<const plan::Filter* const> filters) {
  std::vector<ColumnTest> tests;
  for (const PropertyPredicate& predicate : scan.predicates) tests.push_back({predicate, false});
  for (const plan::Filter* filter : filters) {
    std::vector<const Expr*> parts;
    conjuncts(filter->predicate, parts);
    for (const Expr* part : parts) {
      std::optional<ColumnTest> test = column_test_of(w, *part, scan.variable);
      if (!test) return std::nullopt;
      tests.push_back(std::move(*test));
    }
  }
  return tests;
}

bool few_enough_to_read_by_id(size_t passing, size_t scanned) {
  // A few nodes read by id cost little whatever the label's size; beyond
  // an eighth of the label, decoding every record costs less than the
  // spread page reads.
  constexpr size_t kAlwaysFew = 64;
  // With 1000 nodes scanned, up to 125 passing are read by id and 126 are not. With 100 scanned an
  // eighth is just 12, but the fixed floor still admits 64.
  return passing <= kAlwaysFew || passing <= scanned / 8;
}

RowsResult whole_nodes_by_id(Walker& w, std::string_view label, std::span<const core::NodeId> ids,
                             const std::string& variable) {
  Rows rows;
  // With nothing to look up, the empty result is returned without touching storage.
  if (ids.empty()) return RowsResult(std::move(rows));
  auto found = w.snapshot().batch_lookup_nodes(label, ids);
  if (!found.ok()) return RowsResult(core::Err(from_storage(found.error())));
  rows.reserve(ids.size());
  StopPoll poll;
  for (std::optional<storage::NodeRecord>& record : found.value()) {
    if (auto stop = poll.step()) return RowsResult(core::Err(std::move(*stop)));
    // An id for which the lookup gives no record is skipped, so there can be fewer rows than ids.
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
  // No properties are requested here, since the passing nodes are read whole afterwards and just
  // their ids and the scanned total are needed. The label is dereferenced unchecked;
  // column_filtered_scan makes sure it is set.
  auto scanned = storage::scan_label_projected(w.snapshot(), *scan.label, {}, nullptr, tests);
  if (!scanned.ok()) return RowsResult(core::Err(from_storage(scanned.error())));
  const storage::ProjectedNodes& nodes = scanned.value();
  // An empty result drops the tests' work and hands the query back to the caller. It must not be
  // confused with an engaged result of zero rows, which means that no node passed.
  if (!few_enough_to_read_by_id(nodes.size(), nodes.scanned)) return std::nullopt;
  core::profile::record("walker::column_filtered_scan.whole_by_id", 0);
  return whole_nodes_by_id(w, *scan.label, nodes.ids, scan.variable);
}

// The tests of a count's Filters: column tests, and text tests where
// those go to the columns (text_column_tests.h); none when a conjunct is
// neither.
std::optional<std::vector<ColumnTest>> count_tests(Walker& w, const plan::NodeScan& scan,
                                                   std::span<const plan::Filter* const> filters) {
  std::vector<ColumnTest> tests;
  // The scan's own predicates must come first and one test each: column_filtered_count later takes
  // that many tests from the front to count the rows entering the filters.
  for (const PropertyPredicate& predicate : scan.predicates) tests.push_back({predicate, false});
  const bool texts = text_column_tests_enabled();
  for (const plan::Filter* filter : filters) {
    std::vector<const Expr*> parts;
    conjuncts(filter->predicate, parts);
    for (const Expr* part : parts) {
      std::optional<ColumnTest> test = column_test_of(w, *part, scan.variable);
      // The text test is a second choice, tried when the conjunct is no ordinary column test and
      // text tests are enabled.
      if (!test && texts) test = text_column_test_of(w, *part, scan.variable);
      if (!test) return std::nullopt;
      if (test->text) core::profile::record("walker::column_filtered_scan.text_test", 0);
      tests.push_back(std::move(*test));
    }
  }
  return tests;
}

}  // namespace

// Judges the form of an expression alone, without a Walker and so without parameter values. A
// parameter therefore counts as a constant whatever it will hold, while a literal null does not.
// The caller learns whether the form fits and whether it is an equality, an IN or something else.
std::optional<ColumnTestShape> column_test_shape(const Expr& expr, const std::string& variable) {
  auto constant = [](const Expr& e) {
    const auto* literal = e.as<LiteralExpr>();
    return e.as<ParameterExpr>() != nullptr || (literal != nullptr && literal->value.kind != LiteralKind::kNull);
  };
  if (const auto* in = expr.as<InExpr>()) {
    // IN fits when its list is a parameter; a list written out in the query is refused here.
    if (!plain_property(*in->element, variable) || in->list->as<ParameterExpr>() == nullptr) return std::nullopt;
    return ColumnTestShape::kIn;
  }
  if (const auto* is_null = expr.as<IsNullExpr>()) {
    if (!plain_property(*is_null->operand, variable)) return std::nullopt;
    return ColumnTestShape::kOther;
  }
  const auto* binary = expr.as<BinaryExpr>();
  if (binary == nullptr) return std::nullopt;
  switch (binary->op) {
    case BinaryOp::kEq: case BinaryOp::kNotEq: case BinaryOp::kLt: case BinaryOp::kLe: case BinaryOp::kGt:
    case BinaryOp::kGe: break;
    default: return std::nullopt;
  }
  // The property may stand on either side, so both n.x < 5 and 5 < n.x fit. Comparing two
  // properties, or two constants, does not.
  const bool left = plain_property(*binary->left, variable) && constant(*binary->right);
  const bool right = plain_property(*binary->right, variable) && constant(*binary->left);
  if (!left && !right) return std::nullopt;
  return binary->op == BinaryOp::kEq ? ColumnTestShape::kEquals : ColumnTestShape::kOther;
}

// Makes the same demands on the scan as column_filtered_scan, but checks conjuncts by shape alone.
// A true answer is therefore no promise: the run can still decline once it builds the actual tests
// or finds too many passing nodes.
bool column_filtered_scan_fits(const plan::Filter& op) {
  const auto* scan = op.input->as<plan::NodeScan>();
  if (scan == nullptr || (!scan->required_properties && !scan->label)) return false;
  std::vector<const Expr*> parts;
  conjuncts(op.predicate, parts);
  return std::all_of(parts.begin(), parts.end(),
                     [&](const Expr* part) { return column_test_shape(*part, scan->variable).has_value(); });
}

std::optional<RowsResult> column_filtered_scan(Walker& w, const plan::Filter& op) {
  const auto* scan = op.input->as<plan::NodeScan>();
  if (scan == nullptr) return std::nullopt;
  // Without a property list the nodes are read whole, and that path looks them up by label, so at
  // least one of the two must be present.
  if (!scan->required_properties && !scan->label) return std::nullopt;
  const plan::Filter* filters[] = {&op};
  std::optional<std::vector<ColumnTest>> tests = column_tests(w, *scan, filters);
  if (!tests) return std::nullopt;
  // No property list means that the plan wants whole nodes. The check above guarantees a label on
  // this path.
  if (!scan->required_properties) return whole_filtered_scan(w, *scan, *tests);
  core::profile::record("walker::column_filtered_scan.ran", 0);
  std::optional<std::string_view> label;
  if (scan->label) label = *scan->label;
  // The scan tests its columns and returns the passing nodes' ids; their
  // kept properties are read afterwards for those nodes only, which are
  // most often a few: at the table rows the scan found them at, else by
  // id (a tested number then from its flat array, not rebuilt as a scan
  // column; a column of unique texts at the nodes' rows, not decoded whole).
  std::vector<std::string> kept = *scan->required_properties;
  // Sorting brings repeated names together so that unique can drop them, and each property is then
  // read once. Ascending names also suit the insertion hint at the end of the property map below.
  std::sort(kept.begin(), kept.end());
  kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
  auto scanned = storage::scan_label_projected(w.snapshot(), label, {}, nullptr, *tests);
  if (!scanned.ok()) return RowsResult(core::Err(from_storage(scanned.error())));
  const storage::ProjectedNodes& nodes = scanned.value();
  // values[i][k]: kept property i of node k, null for none.
  std::vector<std::vector<const core::PropertyValue*>> values(kept.size());
  // The values are raw pointers, so the holders that come with them stay in scope until the rows
  // have been built from them.
  std::vector<std::shared_ptr<const void>> holders;
  if (!kept.empty() && nodes.size() > 0) {
    std::optional<storage::PlacedProperties> placed;
    // Placements are used when there is one for each passing node. If they are incomplete, or the
    // placed read gives nothing, the properties are fetched by id instead.
    if (nodes.placements.size() == nodes.size()) placed = storage::placed_properties(w.snapshot(), nodes.placements, kept);
    if (placed) {
      values = std::move(placed->values);
      holders = std::move(placed->holders);
    } else {
      auto read = storage::fetch_partner_properties(w.snapshot(), label, nodes.ids, kept, &w.typed_columns());
      if (!read.ok()) return RowsResult(core::Err(from_storage(read.error())));
      storage::PartnerProperties& late = read.value();
      for (size_t i = 0; i < kept.size(); ++i) {
        values[i] = std::move(late.values[i]);
        for (size_t k = 0; k < nodes.size(); ++k) {
          // A node that the fetch does not hold gets null for all its kept properties, which
          // brings both read paths to the same form. It still yields a row, with its id and
          // labels.
          if (late.held[k] == 0) values[i][k] = nullptr;
        }
      }
      holders = std::move(late.holders);
    }
  }
  // Nodes refer to their label set by index, so each listed set is converted once and then copied
  // per node. A thousand nodes sharing two sets need two conversions.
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
      const core::PropertyValue* value = values[i][k];
      // A missing property is left out of the node's map and not stored as a null entry.
      if (value != nullptr) node.properties.emplace_hint(node.properties.end(), kept[i], runtime_from_property(*value));
    }
    rows.emplace_back().emplace(scan->variable, std::move(node));
  }
  return RowsResult(std::move(rows));
}

// Handles an ungrouped aggregate made up of counts over a labelled, filtered scan. An empty result
// means that the shape does not fit or a conjunct has no test.
std::optional<RowsResult> column_filtered_count(Walker& w, const plan::Aggregate& op, const plan::NodeScan& scan,
                                                std::span<const plan::Filter* const> filters) {
  if (!scan.label || !op.keys.empty() || filters.empty()) return std::nullopt;
  for (const plan::AggregateEntry& entry : op.aggregates) {
    // DISTINCT is refused, and an argument must be the scan variable itself. That variable is a
    // node in each passing row and never null, so count(*) and count(n) give the same number;
    // count(n.x) would have to skip nulls.
    if (entry.function != plan::AggregateFunction::kCount || entry.distinct) return std::nullopt;
    if (!entry.argument) continue;
    const auto* variable = entry.argument->as<VariableExpr>();
    if (variable == nullptr || variable->name.text != scan.variable) return std::nullopt;
  }
  std::optional<std::vector<ColumnTest>> tests = count_tests(w, scan, filters);
  if (!tests) return std::nullopt;
  // The scan's own operator frame.
  if (auto stop = deadline_error()) return RowsResult(core::Err(std::move(*stop)));
  core::profile::record("walker::column_filtered_scan.count", 0);
  auto counted = storage::count_label_projected(w.snapshot(), *scan.label, *tests);
  if (!counted.ok()) return RowsResult(core::Err(from_storage(counted.error())));
  // The row cap counts the scanned nodes, the Filters' input: those that
  // pass the scan's own predicates, counted apart only when a cap is set.
  size_t scanned = counted->scanned;
  // Suppose 1000 nodes carry the label, 300 pass the pushed predicates and 20 pass everything: the
  // cap is compared with 300. That needs a second count, skipped when no cap is set, and scanned
  // then stays 0. Without pushed predicates the first count already has the number.
  if (!scan.predicates.empty()) {
    scanned = 0;
    if (current_row_cap()) {
      // Relies on count_tests putting the scan's predicates at the front of the list.
      const std::span<const ColumnTest> pushed(tests->data(), scan.predicates.size());
      auto passing = storage::count_label_projected(w.snapshot(), *scan.label, pushed);
      if (!passing.ok()) return RowsResult(core::Err(from_storage(passing.error())));
      scanned = passing->passing;
    }
  }
  if (exceeds_row_cap(scanned)) return RowsResult(core::Err(ExecError::row_cap(*current_row_cap())));
  // The guards above leave just counts without keys, which is what present_rows_row requires. Zero
  // passing nodes still give one row, holding 0.
  auto row = present_rows_row(op, counted->passing);
  if (!row.ok()) return RowsResult(core::Err(std::move(row).error()));
  Rows out;
  out.push_back(std::move(row).value());
  return RowsResult(std::move(out));
}

}  // namespace velkor::query::walker
