// The fused aggregate over an expansion:
//
//   MATCH (a:A)-[r:T]->(b) RETURN a.city AS city, count(*) AS n
//   MATCH (a:A)-[r:T]->(b:B) WHERE a.age < b.age RETURN b.age AS age, count(b) AS n
//   MATCH (a:A)-[r:T]->(b) RETURN a.city AS city, sum(b.score) AS s, collect(b.age) AS ages
//
// The source is scanned (under a label, or every node without predicates);
// every key is a plain property or the id of one end, every aggregate
// counts rows (count(*), or count of the source, the relationship or the
// target, never null in an expansion's rows) or reads a plain property of
// one end, and the Filters between the Aggregate and the Expand read only
// plain properties of the two ends. The sources'
// partners are listed relationship by relationship, the partners that end
// a row found once each, each Filter's result kept per combination of the
// values it reads; values come from the property columns of each end's
// label (of every node for a target without one). Counts of rows alone
// weigh each node of the keyed end by the rows it is in; other aggregates
// are fed each row's values in the operators' order, so float sums,
// collected lists and ties come out as theirs.
// Groups, values and their order are those of the operators one after the
// other: a node in no row makes no group, and groups come in key-text
// order. A failing Filter or aggregate, or a row cap (which counts rows),
// leaves the query to the operators, which report it.
#include <algorithm>
#include <string>
#include <unordered_map>

#include "core/node_id.h"
#include "core/profile.h"
#include "query/exec/limits.h"
#include "query/exec/value_key.h"
#include "query/exec/walker/aggregate_state.h"
#include "query/exec/walker/node_property_reads.h"
#include "query/exec/walker/run.h"
#include "storage/read/adjacency_for_many.h"
#include "storage/read/label_projected_scan.h"
#include "storage/read/label_value_scan.h"

namespace velkor::query::walker {
namespace {

// A key of the node's id (`v._id`), which the scans read as a property no
// node holds; its values come from the ids.
constexpr std::string_view kIdKey = "_id";

bool is_id_of(const Expr& expr, const std::string& variable) {
  const auto* property = expr.as<PropertyExpr>();
  if (property == nullptr || property->key.text != kIdKey) return false;
  const auto* base = property->base->as<VariableExpr>();
  return base != nullptr && base->name.text == variable;
}

// The properties the keys read of `variable` (kIdKey for its id), one per
// key; none when a key reads anything else.
std::optional<std::vector<std::string>> key_properties(const plan::Aggregate& op, const std::string& variable) {
  std::vector<std::string> names;
  for (const plan::GroupKey& key : op.keys) {
    if (is_id_of(key.expression, variable)) {
      names.emplace_back(kIdKey);
      continue;
    }
    std::optional<std::string> name = plain_property(key.expression, variable);
    if (!name) return std::nullopt;
    names.push_back(std::move(*name));
  }
  return names;
}

// What one aggregate reads of each row: the row itself (count(*), or a
// count of an end or of the relationship, never null in an expansion's
// rows), or a plain property of the source or of the target.
struct EntryInput {
  enum class Kind { kRow, kSource, kTarget };
  Kind kind = Kind::kRow;
  std::string property;
  size_t column = 0;  // in its end's columns
};

std::optional<std::vector<EntryInput>> entry_inputs(const plan::Aggregate& op, const plan::Expand& expand_op) {
  std::vector<EntryInput> inputs;
  for (const plan::AggregateEntry& entry : op.aggregates) {
    if (!entry.argument) {
      inputs.push_back(EntryInput{});
      continue;
    }
    if (const auto* variable = entry.argument->as<VariableExpr>()) {
      const std::string& name = variable->name.text;
      if (entry.function != plan::AggregateFunction::kCount || entry.distinct) return std::nullopt;
      if (name != expand_op.source && name != expand_op.target && name != expand_op.rel_variable) return std::nullopt;
      inputs.push_back(EntryInput{});
      continue;
    }
    if (auto name = plain_property(*entry.argument, expand_op.source)) {
      inputs.push_back(EntryInput{EntryInput::Kind::kSource, std::move(*name)});
    } else if (auto name = plain_property(*entry.argument, expand_op.target)) {
      inputs.push_back(EntryInput{EntryInput::Kind::kTarget, std::move(*name)});
    } else {
      return std::nullopt;
    }
  }
  return inputs;
}

bool counts_rows_only(const std::vector<EntryInput>& inputs) {
  return std::all_of(inputs.begin(), inputs.end(),
                     [](const EntryInput& input) { return input.kind == EntryInput::Kind::kRow; });
}

// The columns of `filter_names` among `names`, which gains those it lacks.
std::vector<size_t> columns_for(std::vector<std::string>& names, const std::vector<std::string>& filter_names) {
  std::vector<size_t> columns;
  for (const std::string& name : filter_names) {
    auto it = std::find(names.begin(), names.end(), name);
    columns.push_back(static_cast<size_t>(it - names.begin()));
    if (it == names.end()) names.push_back(name);
  }
  return columns;
}

// Each node's combination of the values of some columns as one number:
// equal numbers, equal values (the same value may have two numbers, which
// only costs a Filter evaluated twice). `count` bounds the numbers.
struct FilterCodes {
  std::vector<uint32_t> code;
  uint32_t count = 1;
};

// Numbers rows by their column numbers: a single column's as they are,
// several columns' tuples in order of first appearance.
FilterCodes combined_codes(size_t rows, const std::vector<const std::vector<uint32_t>*>& columns,
                           const std::vector<uint32_t>& counts) {
  if (columns.empty()) return FilterCodes{std::vector<uint32_t>(rows, 0), 1};
  if (columns.size() == 1) return FilterCodes{*columns.front(), counts.front()};
  FilterCodes out;
  out.code.resize(rows);
  out.count = 0;
  std::unordered_map<std::string, uint32_t> numbers;
  std::string tuple;
  for (size_t row = 0; row < rows; ++row) {
    tuple.clear();
    for (const auto* column : columns) tuple.append(reinterpret_cast<const char*>(&(*column)[row]), sizeof(uint32_t));
    auto [it, inserted] = numbers.try_emplace(tuple, out.count);
    if (inserted) ++out.count;
    out.code[row] = it->second;
  }
  out.count = std::max<uint32_t>(out.count, 1);
  return out;
}

// The scan's own dictionary numbers.
FilterCodes scan_codes(const storage::LabelValues& values, const std::vector<size_t>& columns) {
  std::vector<const std::vector<uint32_t>*> codes;
  std::vector<uint32_t> counts;
  for (size_t column : columns) {
    codes.push_back(&values.codes[column]);
    counts.push_back(static_cast<uint32_t>(values.dictionaries[column].size()));
  }
  return combined_codes(values.ids.size(), codes, counts);
}

// Numbers of the value pointers, in order of first appearance.
FilterCodes projected_codes(const storage::ProjectedNodes& nodes, const std::vector<size_t>& columns) {
  std::vector<std::vector<uint32_t>> numbered(columns.size());
  std::vector<uint32_t> counts;
  for (size_t c = 0; c < columns.size(); ++c) {
    std::unordered_map<const core::PropertyValue*, uint32_t> numbers;
    numbered[c].resize(nodes.size());
    for (size_t row = 0; row < nodes.size(); ++row) {
      auto [it, inserted] =
          numbers.try_emplace(nodes.value(columns[c], row), static_cast<uint32_t>(numbers.size()));
      numbered[c][row] = it->second;
    }
    counts.push_back(std::max<uint32_t>(static_cast<uint32_t>(numbers.size()), 1));
  }
  std::vector<const std::vector<uint32_t>*> codes;
  for (const auto& column : numbered) codes.push_back(&column);
  return combined_codes(nodes.size(), codes, counts);
}

// One column's values as a number per row and the value of each number,
// converted once.
struct NumberedValues {
  std::vector<uint32_t> code;
  std::vector<core::RuntimeValue> values;
};

core::RuntimeValue runtime_or_null(const core::PropertyValue* value) {
  return value == nullptr ? core::RuntimeValue() : runtime_from_property(*value);
}

NumberedValues scan_values(const storage::LabelValues& scanned, size_t column) {
  NumberedValues out{scanned.codes[column], {}};
  out.values.reserve(scanned.dictionaries[column].size());
  for (const core::PropertyValue* value : scanned.dictionaries[column]) out.values.push_back(runtime_or_null(value));
  return out;
}

NumberedValues projected_values(const storage::ProjectedNodes& nodes, size_t column) {
  NumberedValues out;
  out.code.resize(nodes.size());
  std::unordered_map<const core::PropertyValue*, uint32_t> numbers;
  for (size_t row = 0; row < nodes.size(); ++row) {
    const core::PropertyValue* value = nodes.value(column, row);
    auto [it, inserted] = numbers.try_emplace(value, static_cast<uint32_t>(out.values.size()));
    if (inserted) out.values.push_back(runtime_or_null(value));
    out.code[row] = it->second;
  }
  return out;
}

// Pairs of value combinations up to this many keep their Filter results in
// a flat table (a byte each), more in a hash map.
constexpr uint64_t kFlatFilterMemo = uint64_t{1} << 24;

}  // namespace

std::optional<RowsResult> expand_group_count(Walker& w, const plan::Aggregate& op) {
  if (current_row_cap()) return std::nullopt;
  std::vector<const plan::Filter*> filters;  // the highest first
  const plan::LogicalPlan* input = op.input.get();
  while (const auto* filter_op = input->as<plan::Filter>()) {
    filters.push_back(filter_op);
    input = filter_op->input.get();
  }
  const auto* expand_op = input->as<plan::Expand>();
  if (expand_op == nullptr) return std::nullopt;
  std::optional<std::vector<EntryInput>> inputs = entry_inputs(op, *expand_op);
  if (!inputs) return std::nullopt;
  const bool row_counts = counts_rows_only(*inputs);
  // A bare count of an expansion is expand_count's.
  if (op.keys.empty() && filters.empty() && row_counts) return std::nullopt;
  const auto* scan = expand_op->input->as<plan::NodeScan>();
  if (scan == nullptr || scan->variable != expand_op->source) return std::nullopt;
  if (!scan->label && !scan->predicates.empty()) return std::nullopt;
  if (expand_op->target_labels.size() > 1 || expand_op->target == expand_op->source) return std::nullopt;
  std::optional<std::vector<std::string>> names = key_properties(op, expand_op->source);
  const bool by_source = names.has_value();
  if (!by_source) {
    names = key_properties(op, expand_op->target);
    if (!names) return std::nullopt;
  }
  // The Filters' properties of each end; their results are kept per
  // combination of the values they read, so they must read nothing else.
  std::vector<std::string> source_filter, target_filter;
  for (const plan::Filter* filter_op : filters) {
    if (!reads_plain_properties_of(filter_op->predicate, expand_op->source, expand_op->target, source_filter,
                                   target_filter) ||
        reads_clock(filter_op->predicate) || reads_randomness(filter_op->predicate)) {
      return std::nullopt;
    }
  }
  if (!expand_streams(w, *expand_op)) return std::nullopt;
  core::profile::ProfileSpan span("walker::expand_group_count");
  if (auto stop = deadline_error()) return RowsResult(core::Err(std::move(*stop)));
  auto failed = [](ExecError error) { return std::optional<RowsResult>(RowsResult(core::Err(std::move(error)))); };

  // The scan's nodes with the columns read of them: the keys' when they
  // are the keyed end, then the Filters'.
  std::vector<std::string> source_names = by_source ? *names : std::vector<std::string>();
  std::vector<size_t> source_columns = columns_for(source_names, source_filter);
  std::vector<std::string> target_names = by_source ? std::vector<std::string>() : *names;
  std::vector<size_t> target_columns = columns_for(target_names, target_filter);
  bool reads_target = !by_source || !target_filter.empty();
  for (EntryInput& input : *inputs) {
    if (input.kind == EntryInput::Kind::kRow) continue;
    const bool of_source = input.kind == EntryInput::Kind::kSource;
    input.column = columns_for(of_source ? source_names : target_names, {input.property}).front();
    reads_target = reads_target || !of_source;
  }
  // A labelled scan's values come numbered by its columns' dictionaries;
  // a scan of every node gives value pointers, numbered here.
  std::optional<storage::LabelValues> labelled;
  std::optional<storage::ProjectedNodes> every;
  if (scan->label) {
    auto scanned = storage::scan_label_values(w.snapshot(), *scan->label, source_names, scan->predicates,
                                              /*with_ids=*/true);
    if (!scanned.ok()) return failed(from_storage(scanned.error()));
    labelled = std::move(scanned).value();
  } else {
    auto scanned = storage::scan_label_projected(w.snapshot(), std::nullopt, source_names);
    if (!scanned.ok()) return failed(from_storage(scanned.error()));
    every = std::move(scanned).value();
  }
  const std::vector<core::NodeId>& source_ids = labelled ? labelled->ids : every->ids;
  auto source_value = [&](size_t column, size_t row) {
    return labelled ? labelled->value(column, row) : every->value(column, row);
  };
  auto listed = expansion_partners(w, *expand_op, source_ids);
  if (!listed) return std::nullopt;
  if (!listed->ok()) return failed(std::move(*listed).error());
  ExpansionPartners partners = std::move(*listed).value();
  const std::vector<core::NodeId>& distinct = partners.distinct;

  // Which partners end a row: exactly the nodes the scan of the target's
  // label (of every node without one) gives, which storage holds; or, when
  // no value of the target is read and the partners are few, as the
  // expansion tests them.
  constexpr uint32_t kNone = UINT32_MAX;
  std::optional<storage::ProjectedNodes> targets;
  std::vector<uint32_t> row_of;  // per distinct partner, its row in `targets` or kNone
  std::optional<std::string_view> target_label;
  if (!expand_op->target_labels.empty()) target_label = expand_op->target_labels.front();
  // Partners that are a good part of the target's nodes are found faster
  // among the scan's ids than one by one.
  const std::optional<uint64_t> target_nodes = storage::label_node_estimate(w.snapshot(), target_label);
  const bool scan_targets = reads_target || (target_nodes && distinct.size() * 4 >= *target_nodes);
  if (!scan_targets) {
    auto tested = partners_ending_rows(w, *expand_op, distinct);
    if (!tested.ok()) return failed(std::move(tested).error());
    row_of.assign(distinct.size(), kNone);
    for (size_t k = 0; k < distinct.size(); ++k) {
      if (tested.value()[k]) row_of[k] = 0;
    }
  } else {
    auto target_scan = storage::scan_label_projected(w.snapshot(), target_label, target_names);
    if (!target_scan.ok()) return failed(from_storage(target_scan.error()));
    targets = std::move(target_scan).value();
    // Both ascending.
    row_of.assign(distinct.size(), kNone);
    size_t row = 0;
    for (size_t k = 0; k < distinct.size(); ++k) {
      while (row < targets->ids.size() && targets->ids[row] < distinct[k]) ++row;
      if (row < targets->ids.size() && targets->ids[row] == distinct[k]) row_of[k] = static_cast<uint32_t>(row);
    }
  }
  if (auto stop = deadline_error()) return RowsResult(core::Err(std::move(*stop)));

  // The Filters of one row, kept per pair of value combinations: each end's
  // combination of the values they read as one number per node.
  FilterCodes source_codes, target_codes;
  if (!filters.empty()) {
    source_codes = labelled ? scan_codes(*labelled, source_columns) : projected_codes(*every, source_columns);
    if (targets) target_codes = projected_codes(*targets, target_columns);
  }
  const uint64_t pairs = uint64_t{source_codes.count} * target_codes.count;
  constexpr int8_t kUnknown = -1;
  std::vector<int8_t> kept_by_pair;  // flat when the pairs are few enough
  std::unordered_map<uint64_t, bool> kept_by_far_pair;
  if (!filters.empty() && pairs <= kFlatFilterMemo) kept_by_pair.assign(pairs, kUnknown);
  Row probe;
  auto passes = [&](size_t source_row, uint32_t target_row) -> std::optional<bool> {
    const uint64_t pair = uint64_t{source_codes.code[source_row]} * target_codes.count +
                          (targets ? target_codes.code[target_row] : 0);
    if (!kept_by_pair.empty()) {
      if (kept_by_pair[pair] != kUnknown) return kept_by_pair[pair] != 0;
    } else if (auto known = kept_by_far_pair.find(pair); known != kept_by_far_pair.end()) {
      return known->second;
    }
    core::NodeValue source_node, target_node;
    for (size_t f = 0; f < source_filter.size(); ++f) {
      if (const core::PropertyValue* value = source_value(source_columns[f], source_row)) {
        source_node.properties.emplace(source_filter[f], runtime_from_property(*value));
      }
    }
    for (size_t f = 0; f < target_filter.size(); ++f) {
      if (const core::PropertyValue* value = targets->value(target_columns[f], target_row)) {
        target_node.properties.emplace(target_filter[f], runtime_from_property(*value));
      }
    }
    row_bind(probe, expand_op->source, std::move(source_node));
    row_bind(probe, expand_op->target, std::move(target_node));
    bool kept = true;
    for (auto it = filters.rbegin(); it != filters.rend() && kept; ++it) {
      auto result = evaluate((*it)->predicate, probe, w.eval());
      if (!result.ok()) return std::nullopt;
      kept = is_true(result.value());
    }
    if (!kept_by_pair.empty()) {
      kept_by_pair[pair] = kept ? 1 : 0;
    } else {
      kept_by_far_pair.emplace(pair, kept);
    }
    return kept;
  };

  // Visits the rows that pass the Filters in the operators' order (source
  // by source, partners as listed). Nothing once all are visited; else
  // what the aggregate answers instead: the deadline's error, or nothing
  // (a Filter failed: the operators report it).
  auto each_row = [&](auto&& visit) -> std::optional<std::optional<RowsResult>> {
    for (size_t i = 0; i < source_ids.size(); ++i) {
      if ((i & 65535) == 0) {
        if (auto stop = deadline_error()) return std::optional<RowsResult>(RowsResult(core::Err(std::move(*stop))));
      }
      for (uint64_t p = partners.starts[i]; p < partners.starts[i + 1]; ++p) {
        const uint32_t target_row = row_of[partners.partner[p]];
        if (target_row == kNone) continue;
        if (!filters.empty()) {
          std::optional<bool> kept = passes(i, target_row);
          if (!kept) return std::optional<RowsResult>();
          if (!*kept) continue;
        }
        visit(i, target_row);
      }
    }
    return std::nullopt;
  };

  // The groups by the key text of the keyed end's values, each keyed node
  // finding its group once.
  struct Group {
    std::vector<core::RuntimeValue> keys;
    uint64_t rows = 0;                   // of row counts only
    std::vector<AggregateState> states;  // otherwise, one per aggregate
    size_t row = 0;                      // the keyed node that made it
  };
  // Keyed by the id alone, each keyed node is a group of its own, and the
  // key texts (of the ids' text) order as the ids do.
  const bool id_groups = names->size() == 1 && (*names)[0] == kIdKey;
  const std::vector<core::NodeId>& keyed_ids = by_source ? source_ids : targets->ids;
  auto value_at = [&](size_t column, size_t row) {
    if ((*names)[column] == kIdKey) return core::RuntimeValue(core::format_node_id(keyed_ids[row]));
    const core::PropertyValue* value = by_source ? source_value(column, row) : targets->value(column, row);
    return value == nullptr ? core::RuntimeValue() : runtime_from_property(*value);
  };
  std::vector<std::pair<std::string, Group>> groups;
  std::unordered_map<std::string, uint32_t> group_index;
  auto new_group = [&](std::string text) {
    Group group;
    if (!row_counts) {
      for (const plan::AggregateEntry& entry : op.aggregates) group.states.emplace_back(entry);
    }
    if (!id_groups) group_index.emplace(text, static_cast<uint32_t>(groups.size()));
    groups.emplace_back(std::move(text), std::move(group));
  };
  if (op.keys.empty()) new_group(std::string());  // one group, also of no rows
  // Keys of properties alone: each row finds its group by its keys' value
  // numbers, each number's key text worked out once; else by its own row.
  const bool keyed_by_id = std::find(names->begin(), names->end(), kIdKey) != names->end();
  FilterCodes key_codes;
  std::vector<uint32_t> group_of_code;
  if (!keyed_by_id && !names->empty()) {
    std::vector<size_t> key_columns(names->size());
    for (size_t k = 0; k < key_columns.size(); ++k) key_columns[k] = k;
    if (!by_source) {
      key_codes = projected_codes(*targets, key_columns);
    } else {
      key_codes = labelled ? scan_codes(*labelled, key_columns) : projected_codes(*every, key_columns);
    }
    group_of_code.assign(key_codes.count, kNone);
  }
  std::vector<uint32_t> group_of(group_of_code.empty() ? keyed_ids.size() : 0, kNone);
  std::string text;
  auto group_for = [&](size_t row) -> Group& {
    uint32_t& g = group_of_code.empty() ? group_of[row] : group_of_code[key_codes.code[row]];
    if (g == kNone && id_groups) {
      new_group(std::string());
      groups.back().second.keys.push_back(value_at(0, row));
      groups.back().second.row = row;
      g = static_cast<uint32_t>(groups.size() - 1);
    } else if (g == kNone) {
      text.clear();
      for (size_t k = 0; k < names->size(); ++k) {
        append_value_key(text, value_at(k, row));
        text += '|';
      }
      auto found = group_index.find(text);
      if (found == group_index.end()) {
        new_group(text);
        for (size_t k = 0; k < names->size(); ++k) groups.back().second.keys.push_back(value_at(k, row));
        g = static_cast<uint32_t>(groups.size() - 1);
      } else {
        g = found->second;
      }
    }
    return groups[g].second;
  };

  if (row_counts) {
    // Rows per node of the keyed end, then per group.
    std::vector<uint64_t> weight(keyed_ids.size(), 0);
    if (auto answer = each_row([&](size_t i, uint32_t target_row) { ++weight[by_source ? i : target_row]; })) {
      return std::move(*answer);
    }
    for (size_t row = 0; row < keyed_ids.size(); ++row) {
      if (weight[row] != 0) group_for(row).rows += weight[row];
    }
  } else {
    // Each row's argument values, converted once per distinct value.
    std::vector<NumberedValues> arguments;
    for (const EntryInput& input : *inputs) {
      if (input.kind == EntryInput::Kind::kSource) {
        arguments.push_back(labelled ? scan_values(*labelled, input.column)
                                     : projected_values(*every, input.column));
      } else if (input.kind == EntryInput::Kind::kTarget) {
        arguments.push_back(projected_values(*targets, input.column));
      } else {
        arguments.emplace_back();
      }
    }
    auto answer = each_row([&](size_t i, uint32_t target_row) {
      Group& group = group_for(by_source ? i : target_row);
      for (size_t e = 0; e < inputs->size(); ++e) {
        AggregateState& state = group.states[e];
        switch ((*inputs)[e].kind) {
          case EntryInput::Kind::kRow:
            if (op.aggregates[e].argument) {
              state.add_distinct_present(1);
            } else {
              state.add_row();
            }
            break;
          case EntryInput::Kind::kSource:
            state.add(arguments[e].values[arguments[e].code[i]]);
            break;
          case EntryInput::Kind::kTarget:
            state.add(arguments[e].values[arguments[e].code[target_row]]);
            break;
        }
      }
    });
    if (answer) return std::move(*answer);
  }
  partners = {};

  if (id_groups) {
    std::sort(groups.begin(), groups.end(), [](const auto& a, const auto& b) { return a.second.row < b.second.row; });
  } else {
    std::sort(groups.begin(), groups.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  }
  Rows out;
  out.reserve(groups.size());
  for (auto& [unused, group] : groups) {
    Row row;
    for (size_t k = 0; k < op.keys.size(); ++k) row_bind(row, op.keys[k].alias, std::move(group.keys[k]));
    for (size_t e = 0; e < op.aggregates.size(); ++e) {
      const plan::AggregateEntry& entry = op.aggregates[e];
      if (row_counts) {
        AggregateState state(entry);
        if (entry.argument) state.add_distinct_present(group.rows);
        else state.add_rows(group.rows);
        group.states.push_back(std::move(state));
      }
      auto value = group.states[row_counts ? group.states.size() - 1 : e].finish();
      // The operators finish the groups in their own order: they report.
      if (!value.ok()) return std::nullopt;
      row_bind(row, entry.alias, std::move(value).value());
    }
    out.push_back(std::move(row));
  }
  return RowsResult(std::move(out));
}

}  // namespace velkor::query::walker
