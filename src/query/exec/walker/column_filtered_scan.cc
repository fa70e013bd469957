#include "query/exec/walker/column_filtered_scan.h"

#include <algorithm>
#include <bit>
#include <string_view>
#include <unordered_set>

#include "core/profile.h"
#include "query/exec/stop_poll.h"
#include "query/exec/walker/node_property_reads.h"
#include "query/exec/walker/property_predicates.h"
#include "storage/read/label_projected_scan.h"
#include "storage/read/label_value_scan.h"
#include "storage/read/partner_properties.h"
#include "storage/sst/property_predicate.h"

namespace velkor::query::walker {

using storage::PropertyPredicate;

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

namespace {

// The Filter over a labelled scan from the scan's values of the tested
// properties: a property every table holds as numbers comes as a flat
// array (kept in the cache even for a column of distinct values, where
// coded columns would be decoded again by each read), tested a word at a
// time. The passing nodes' labels and other properties are then read in
// one batch at their rows.
RowsResult tested_on_values(Walker& w, const plan::NodeScan& scan, const std::vector<std::string>& tested_names,
                            const std::vector<ValueTest>& tests, const std::vector<size_t>& tested,
                            const std::vector<std::string>& kept,
                            const std::vector<std::pair<bool, size_t>>& sources,
                            const std::vector<std::string>& late_names) {
  const std::vector<uint8_t> as_arrays(tested_names.size(), 1);
  auto scanned = storage::scan_label_values(w.snapshot(), *scan.label, tested_names, {}, /*with_ids=*/true, as_arrays);
  if (!scanned.ok()) return RowsResult(core::Err(from_storage(scanned.error())));
  const storage::LabelValues& values = scanned.value();
  // A row's tested values: from the array's word, or the column's value.
  std::vector<core::PropertyValue> words(tested_names.size());
  std::vector<const core::PropertyValue*> at(tested_names.size());
  auto value_at = [&](size_t c, size_t r) -> const core::PropertyValue* {
    if (!values.arrays[c]) return values.value(c, r);
    const storage::LabelValues::Array& array = *values.arrays[c];
    if (array.present[r] == 0) return nullptr;
    if (array.floats) {
      words[c] = core::PropertyValue(std::bit_cast<double>(array.words[r]));
    } else {
      words[c] = core::PropertyValue(static_cast<int64_t>(array.words[r]));
    }
    return &words[c];
  };
  std::vector<core::NodeId> ids;
  std::vector<uint32_t> passing;  // rows of `values`
  StopPoll poll;
  for (size_t r = 0; r < values.rows; ++r) {
    if ((r & 4095) == 0) {
      if (auto stop = poll.step()) return RowsResult(core::Err(std::move(*stop)));
    }
    for (size_t c = 0; c < at.size(); ++c) at[c] = value_at(c, r);
    bool pass = true;
    for (size_t p = 0; p < tests.size() && pass; ++p) pass = tests[p].passes(at[tested[p]]);
    if (!pass) continue;
    passing.push_back(static_cast<uint32_t>(r));
    ids.push_back(values.ids[r]);
  }
  core::profile::record("walker::column_filtered_scan.values", 0);
  Rows rows;
  if (ids.empty()) return RowsResult(std::move(rows));
  // The labels, and the properties not tested, of the passing nodes.
  auto read = storage::fetch_partner_properties(w.snapshot(), *scan.label, ids, late_names, &w.typed_columns());
  if (!read.ok()) return RowsResult(core::Err(from_storage(read.error())));
  const storage::PartnerProperties& late = read.value();
  std::vector<core::LabelSet> label_sets;
  label_sets.reserve(late.label_sets.size());
  for (const auto& set : late.label_sets) label_sets.emplace_back(set.begin(), set.end());
  rows.reserve(ids.size());
  for (size_t k = 0; k < ids.size(); ++k) {
    if (auto stop = poll.step()) return RowsResult(core::Err(std::move(*stop)));
    if (late.held[k] == 0) continue;  // one snapshot: never so
    core::NodeValue node;
    node.id = ids[k];
    node.labels = label_sets[late.label_set[k]];
    for (size_t i = 0; i < kept.size(); ++i) {
      const auto [is_late, column] = sources[i];
      const core::PropertyValue* value = is_late ? late.value(column, k) : value_at(column, passing[k]);
      if (value != nullptr) node.properties.emplace_hint(node.properties.end(), kept[i], runtime_from_property(*value));
    }
    rows.emplace_back().emplace(scan.variable, std::move(node));
  }
  return RowsResult(std::move(rows));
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
  std::optional<std::string_view> label;
  if (scan->label) label = *scan->label;
  if (scan->label) return tested_on_values(w, *scan, tested_names, tests, tested, kept, sources, late_names);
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
  storage::PartnerProperties late;
  if (!late_names.empty() && nodes.size() > 0) {
    auto read = storage::fetch_partner_properties(w.snapshot(), label, nodes.ids, late_names, &w.typed_columns());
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
