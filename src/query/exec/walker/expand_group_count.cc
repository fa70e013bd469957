// The fused grouped count over an expansion:
//
//   MATCH (a:A)-[r:T]->(b) RETURN a.city AS city, count(*) AS n
//   MATCH (a:A)-[r:T]->(b:B) RETURN b.age AS age, count(b) AS n
//
// Every aggregate counts rows (count(*), or count of the source, the
// relationship or the target, never null in an expansion's rows) and every
// key is a plain property of one end: the labelled source, or the target. Each node of that end
// then stands for as many rows as it is in: the sources' partners are
// listed relationship by relationship, the partners that end a row tested
// once each, and the rows counted per node; the keys come from the
// property columns of the end's label (of every node for a target without
// one), one row per node weighing its rows.
// Groups, counts and their order are those of the operators one after the
// other: a node in no row makes no group, and groups come in key-text
// order. Under a row cap the operators run instead, as they count rows.
#include <algorithm>
#include <string>
#include <unordered_map>

#include "core/profile.h"
#include "query/exec/limits.h"
#include "query/exec/value_key.h"
#include "query/exec/walker/aggregate_state.h"
#include "query/exec/walker/node_property_reads.h"
#include "query/exec/walker/run.h"
#include "storage/read/label_projected_scan.h"
#include "storage/read/label_value_scan.h"

namespace velkor::query::walker {
namespace {

// The properties the keys read of `variable`, one per key; none when a key
// reads anything else.
std::optional<std::vector<std::string>> key_properties(const plan::Aggregate& op, const std::string& variable) {
  std::vector<std::string> names;
  for (const plan::GroupKey& key : op.keys) {
    std::optional<std::string> name = plain_property(key.expression, variable);
    if (!name) return std::nullopt;
    names.push_back(std::move(*name));
  }
  return names;
}

bool counts_rows(const plan::Aggregate& op, const plan::Expand& expand_op) {
  for (const plan::AggregateEntry& entry : op.aggregates) {
    if (entry.function != plan::AggregateFunction::kCount || entry.distinct) return false;
    if (!entry.argument) continue;
    const auto* variable = entry.argument->as<VariableExpr>();
    if (variable == nullptr) return false;
    const std::string& name = variable->name.text;
    if (name != expand_op.source && name != expand_op.target && name != expand_op.rel_variable) return false;
  }
  return true;
}

}  // namespace

std::optional<RowsResult> expand_group_count(Walker& w, const plan::Aggregate& op) {
  if (op.keys.empty() || current_row_cap()) return std::nullopt;
  const auto* expand_op = op.input->as<plan::Expand>();
  if (expand_op == nullptr || !counts_rows(op, *expand_op)) return std::nullopt;
  const auto* scan = expand_op->input->as<plan::NodeScan>();
  if (scan == nullptr || !scan->label || scan->variable != expand_op->source) return std::nullopt;
  std::optional<std::vector<std::string>> names = key_properties(op, expand_op->source);
  const bool by_source = names.has_value();
  if (!by_source) {
    if (expand_op->target_labels.size() > 1 || expand_op->target == expand_op->source) return std::nullopt;
    names = key_properties(op, expand_op->target);
    if (!names) return std::nullopt;
  }
  if (!expand_streams(w, *expand_op)) return std::nullopt;
  core::profile::ProfileSpan span("walker::expand_group_count");
  if (auto stop = deadline_error()) return RowsResult(core::Err(std::move(*stop)));
  auto failed = [](ExecError error) { return std::optional<RowsResult>(RowsResult(core::Err(std::move(error)))); };

  // The scan's nodes (with the keys' columns when they are the keyed end).
  auto scanned = storage::scan_label_values(w.snapshot(), *scan->label,
                                            by_source ? std::span<const std::string>(*names)
                                                      : std::span<const std::string>(),
                                            scan->predicates, /*with_ids=*/true);
  if (!scanned.ok()) return failed(from_storage(scanned.error()));
  const storage::LabelValues& sources = scanned.value();
  auto listed = expansion_partners(w, *expand_op, sources.ids);
  if (!listed) return std::nullopt;
  if (!listed->ok()) return failed(std::move(*listed).error());
  ExpansionPartners partners = std::move(*listed).value();

  const std::vector<core::NodeId>& distinct = partners.distinct;
  // Which partners end a row: for the keyed target, exactly the nodes the
  // scan of its label (of every node without one) gives, which storage
  // holds; else as the expansion tests them.
  std::optional<storage::ProjectedNodes> targets;
  std::vector<bool> ends;  // by_source only
  if (by_source) {
    auto tested = partners_ending_rows(w, *expand_op, distinct);
    if (!tested.ok()) return failed(std::move(tested).error());
    ends = std::move(tested).value();
  } else {
    std::optional<std::string_view> label;
    if (!expand_op->target_labels.empty()) label = expand_op->target_labels.front();
    auto target_scan = storage::scan_label_projected(w.snapshot(), label, *names);
    if (!target_scan.ok()) return failed(from_storage(target_scan.error()));
    targets = std::move(target_scan).value();
  }
  if (auto stop = deadline_error()) return RowsResult(core::Err(std::move(*stop)));

  // Rows per node of the keyed end, by its row in the keyed scan.
  const std::vector<core::NodeId>& keyed_ids = by_source ? sources.ids : targets->ids;
  std::vector<uint64_t> weight(keyed_ids.size(), 0);
  if (by_source) {
    for (size_t i = 0; i < sources.ids.size(); ++i) {
      for (uint64_t p = partners.starts[i]; p < partners.starts[i + 1]; ++p) {
        if (ends[partners.partner[p]]) ++weight[i];
      }
    }
  } else {
    // Each distinct partner's row among the target label's nodes (both
    // ascending), or none: not held, or not under the label.
    constexpr uint32_t kNone = UINT32_MAX;
    std::vector<uint32_t> row_of(distinct.size(), kNone);
    size_t row = 0;
    for (size_t k = 0; k < distinct.size(); ++k) {
      while (row < keyed_ids.size() && keyed_ids[row] < distinct[k]) ++row;
      if (row < keyed_ids.size() && keyed_ids[row] == distinct[k]) row_of[k] = static_cast<uint32_t>(row);
    }
    for (uint32_t k : partners.partner) {
      if (row_of[k] != kNone) ++weight[row_of[k]];
    }
  }
  partners = {};

  // One weighted row per node, grouped by the key text of its values.
  struct Group {
    std::vector<core::RuntimeValue> keys;
    uint64_t rows = 0;
  };
  auto value_at = [&](size_t column, size_t row) {
    const core::PropertyValue* value = by_source ? sources.value(column, row) : targets->value(column, row);
    return value == nullptr ? core::RuntimeValue() : runtime_from_property(*value);
  };
  std::unordered_map<std::string, Group> groups;
  std::string text;
  for (size_t row = 0; row < keyed_ids.size(); ++row) {
    if (weight[row] == 0) continue;
    text.clear();
    for (size_t k = 0; k < names->size(); ++k) {
      append_value_key(text, value_at(k, row));
      text += '|';
    }
    auto [it, inserted] = groups.try_emplace(text);
    if (inserted) {
      for (size_t k = 0; k < names->size(); ++k) it->second.keys.push_back(value_at(k, row));
    }
    it->second.rows += weight[row];
  }
  std::vector<std::pair<std::string, Group>> ordered(std::make_move_iterator(groups.begin()),
                                                     std::make_move_iterator(groups.end()));
  std::sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Rows out;
  out.reserve(ordered.size());
  for (auto& [unused, group] : ordered) {
    Row row;
    for (size_t k = 0; k < op.keys.size(); ++k) row_bind(row, op.keys[k].alias, std::move(group.keys[k]));
    for (const plan::AggregateEntry& entry : op.aggregates) {
      AggregateState state(entry);
      if (entry.argument) state.add_distinct_present(group.rows);
      else state.add_rows(group.rows);
      auto value = state.finish();
      if (!value.ok()) return failed(std::move(value).error());
      row_bind(row, entry.alias, std::move(value).value());
    }
    out.push_back(std::move(row));
  }
  return RowsResult(std::move(out));
}

}  // namespace velkor::query::walker
