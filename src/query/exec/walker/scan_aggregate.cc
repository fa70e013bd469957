// The fused scan aggregation: an Aggregate over a labelled NodeScan (with
// any Filters between them) whose grouping keys and aggregate arguments
// read the scanned node only through plain properties (n.city,
// count(n.age), count(*), count(n)) and whose Filters read nothing but
// plain properties of it and parameters is answered from the scan's
// property columns, without a row per node. It gives what the operators
// give one after the other: the same live nodes (last writer wins over
// memtable, staged writes and tables), the Filters' rows and failures in
// row order (each Filter evaluated against a node holding the properties
// it reads), groups in ascending group key order, the values and failures
// of AggregateState, and the row cap applied to the scanned nodes.
// Counts grouped by one property without Filters read per-value row counts
// (storage/read/label_value_scan.h, count_label_values) instead of a row
// per node.
// Over an unlabelled NodeScan only counts are fused: every live node once,
// counted from the tables' engine rows (storage/read/node_count.h).
#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "core/profile.h"
#include "query/exec/limits.h"
#include "query/exec/value_key.h"
#include "query/exec/walker/aggregate_state.h"
#include "query/exec/walker/column_filtered_scan.h"
#include "query/exec/walker/node_property_reads.h"
#include "query/exec/walker/property_comparison.h"
#include "query/exec/walker/run.h"
#include "query/exec/walker/text_column_tests.h"
#include "storage/read/label_value_scan.h"
#include "storage/read/node_count.h"

namespace velkor::query::walker {
namespace {

// What one key or argument reads per node: a property column, or the node
// itself (only ever tested for null, which a scanned node never is).
struct Source {
  bool node = false;
  size_t column = 0;
};

// One Filter: its predicate and the columns of the properties it reads.
// With one column and no clock its result is kept per value code.
struct FusedFilter {
  const Expr* predicate = nullptr;
  std::vector<std::string> names;
  std::vector<size_t> columns;
  bool per_value = false;
};

struct FusedPlan {
  std::vector<std::string> properties;
  std::vector<FusedFilter> filters;  // the lowest Filter first
  std::vector<Source> keys;
  std::vector<std::optional<Source>> arguments;  // none for count(*)
};

std::optional<FusedPlan> fused_plan(const plan::Aggregate& op, const plan::NodeScan& scan,
                                    const std::vector<const plan::Filter*>& filters) {
  FusedPlan out;
  auto column_of = [&](const std::string& name) {
    auto it = std::find(out.properties.begin(), out.properties.end(), name);
    if (it != out.properties.end()) return static_cast<size_t>(it - out.properties.begin());
    out.properties.push_back(name);
    return out.properties.size() - 1;
  };
  for (auto it = filters.rbegin(); it != filters.rend(); ++it) {
    FusedFilter filter{&(*it)->predicate, {}, {}, false};
    if (!reads_plain_properties(*filter.predicate, scan.variable, filter.names)) return std::nullopt;
    for (const std::string& name : filter.names) filter.columns.push_back(column_of(name));
    filter.per_value = filter.columns.size() == 1 && !reads_clock(*filter.predicate);
    out.filters.push_back(std::move(filter));
  }
  for (const plan::GroupKey& key : op.keys) {
    std::optional<std::string> name = plain_property(key.expression, scan.variable);
    if (!name) return std::nullopt;
    out.keys.push_back(Source{false, column_of(*name)});
  }
  for (const plan::AggregateEntry& entry : op.aggregates) {
    if (!entry.argument) {
      out.arguments.push_back(std::nullopt);
      continue;
    }
    if (const auto* variable = entry.argument->as<VariableExpr>();
        variable != nullptr && variable->name.text == scan.variable &&
        entry.function == plan::AggregateFunction::kCount && !entry.distinct) {
      out.arguments.push_back(Source{true, 0});
      continue;
    }
    std::optional<std::string> name = plain_property(*entry.argument, scan.variable);
    if (!name) return std::nullopt;
    out.arguments.push_back(Source{false, column_of(*name)});
  }
  return out;
}

// An unlabelled scan's nodes counted without a row per node: counts alone
// (count(*), count(n)), no group key and no Filter above the scan; its
// pushed-down predicates are tested on the nodes' columns. Other shapes
// run the operators.
std::optional<RowsResult> count_all_nodes(Walker& w, const plan::Aggregate& op, const plan::NodeScan& scan,
                                          const FusedPlan& fused) {
  const bool counts_only = std::all_of(fused.arguments.begin(), fused.arguments.end(),
                                       [](const std::optional<Source>& source) { return !source || source->node; });
  if (!op.keys.empty() || !fused.filters.empty() || !counts_only) return std::nullopt;
  // The scan's own operator frame.
  if (auto stop = deadline_error()) return RowsResult(core::Err(std::move(*stop)));
  auto counted = storage::count_all_nodes(w.snapshot(), scan.predicates);
  if (!counted.ok()) return RowsResult(core::Err(from_storage(counted.error())));
  const uint64_t count = counted.value();
  if (exceeds_row_cap(count)) return RowsResult(core::Err(ExecError::row_cap(*current_row_cap())));
  auto row = present_rows_row(op, count);
  if (!row.ok()) return RowsResult(core::Err(std::move(row).error()));
  Rows out;
  out.push_back(std::move(row).value());
  return RowsResult(std::move(out));
}

}  // namespace

bool scan_aggregate_fits(const plan::Aggregate& op) {
  std::vector<const plan::Filter*> filters;
  const auto* scan = under_filters(*op.input, filters).as<plan::NodeScan>();
  if (scan == nullptr) return false;
  std::optional<FusedPlan> fused = fused_plan(op, *scan, filters);
  if (!fused) return false;
  // Over every node only counts are fused (count_all_nodes).
  const bool counts_only = std::all_of(fused->arguments.begin(), fused->arguments.end(),
                                       [](const std::optional<Source>& source) { return !source || source->node; });
  return scan->label || (op.keys.empty() && fused->filters.empty() && counts_only);
}

std::optional<RowsResult> scan_aggregate(Walker& w, const plan::Aggregate& op) {
  std::vector<const plan::Filter*> filters;  // the highest first
  const auto* scan = under_filters(*op.input, filters).as<plan::NodeScan>();
  if (scan == nullptr) return std::nullopt;
  std::optional<FusedPlan> fused = fused_plan(op, *scan, filters);
  if (!fused) return std::nullopt;
  if (!scan->label) return count_all_nodes(w, op, *scan, *fused);
  // Counts over Filters that are column tests: the scan's selection, sized.
  if (auto counted = column_filtered_count(w, op, *scan, filters)) return std::move(*counted);

  // The scan's own operator frame.
  if (auto stop = deadline_error()) return RowsResult(core::Err(std::move(*stop)));
  const bool counts_only = std::all_of(fused->arguments.begin(), fused->arguments.end(),
                                       [](const std::optional<Source>& source) { return !source || source->node; });
  // Counts grouped by one property need only how many nodes hold each
  // value: rows that stand for many nodes (or take some back) serve them.
  const bool by_weight =
      counts_only && fused->filters.empty() && fused->keys.size() == 1 && fused->properties.size() == 1;
  // A per-value Filter comparing one property with a constant is decided
  // without the evaluator; a property read by nothing else may come as a
  // typed array, tested in one loop over its words.
  std::vector<std::optional<PropertyComparison>> comparisons(fused->filters.size());
  // Likewise a text test (STARTS WITH, ENDS WITH, CONTAINS, `=~`) of a
  // text: once per distinct value, without a node built for it.
  std::vector<std::optional<storage::ColumnTest>> texts(fused->filters.size());
  for (size_t f = 0; f < fused->filters.size(); ++f) {
    if (fused->filters[f].per_value) {
      comparisons[f] = PropertyComparison::of(*fused->filters[f].predicate, scan->variable, w.eval());
      if (!comparisons[f] && text_column_tests_enabled()) {
        texts[f] = text_column_test_of(w, *fused->filters[f].predicate, scan->variable);
        if (texts[f]) core::profile::record("walker::scan_aggregate.text_test", 0);
      }
    }
  }
  std::vector<uint8_t> as_arrays(fused->properties.size(), 0);
  for (size_t f = 0; f < fused->filters.size(); ++f) {
    if (comparisons[f]) as_arrays[fused->filters[f].columns[0]] = 1;
  }
  for (size_t f = 0; f < fused->filters.size(); ++f) {
    if (!comparisons[f]) {
      for (size_t column : fused->filters[f].columns) as_arrays[column] = 0;
    }
  }
  for (const Source& key : fused->keys) as_arrays[key.column] = 0;
  for (const std::optional<Source>& argument : fused->arguments) {
    if (argument && !argument->node) as_arrays[argument->column] = 0;
  }
  auto scanned = by_weight ? storage::count_label_values(w.snapshot(), *scan->label,
                                                         fused->properties[fused->keys.front().column], scan->predicates)
                           : storage::scan_label_values(w.snapshot(), *scan->label, fused->properties,
                                                        scan->predicates, /*with_ids=*/false, as_arrays);
  if (!scanned.ok()) return RowsResult(core::Err(from_storage(scanned.error())));
  const storage::LabelValues& values = scanned.value();
  if (exceeds_row_cap(values.rows)) return RowsResult(core::Err(ExecError::row_cap(*current_row_cap())));

  // The Filters, row by row in scan order, each against a node holding the
  // properties it reads (per value pointer where it can be kept).
  std::vector<size_t> selected;
  std::optional<size_t> passing_count;  // set instead of `selected` where only the count is read
  const bool all_rows = fused->filters.empty();
  if (!all_rows) {
    Row row;
    row.emplace(scan->variable, core::NodeValue());
    core::NodeValue& node = *row.begin()->second.get_if<core::NodeValue>();
    // Per value code of a per-value Filter: kUnknown until decided.
    constexpr int8_t kUnknown = -1;
    std::vector<std::vector<int8_t>> memos(fused->filters.size());
    // Per Filter over a typed array: whether each row passes.
    std::vector<std::vector<uint8_t>> row_passes(fused->filters.size());
    for (size_t f = 0; f < fused->filters.size(); ++f) {
      const FusedFilter& filter = fused->filters[f];
      if (!filter.per_value) continue;
      if (const auto& array = values.arrays[filter.columns[0]]) {
        row_passes[f].resize(values.rows);
        comparisons[f]->passes_words(array->floats, array->words.data(), array->present.data(), values.rows,
                                     row_passes[f].data());
        continue;
      }
      memos[f].assign(values.dictionaries[filter.columns[0]].size(), kUnknown);
    }
    const bool all_arrays = std::all_of(row_passes.begin(), row_passes.end(),
                                        [](const std::vector<uint8_t>& passes) { return !passes.empty(); });
    if (all_arrays) {
      // Every Filter was decided per row above: only their conjunction is left.
      std::vector<uint8_t>& kept = row_passes.front();
      for (size_t f = 1; f < row_passes.size(); ++f) {
        for (size_t r = 0; r < values.rows; ++r) kept[r] &= row_passes[f][r];
      }
      size_t passing = 0;
      for (size_t r = 0; r < values.rows; ++r) passing += kept[r];
      if (op.keys.empty() && counts_only) {
        // Counts without keys need how many rows pass, not which.
        passing_count = passing;
      } else {
        selected.reserve(passing);
        for (size_t r = 0; r < values.rows; ++r) {
          if (kept[r] != 0) selected.push_back(r);
        }
      }
    }
    for (size_t r = 0; r < values.rows && !all_arrays; ++r) {
      if (r % 4096 == 0) {
        if (auto stop = deadline_error()) return RowsResult(core::Err(std::move(*stop)));
      }
      bool kept = true;
      for (size_t f = 0; f < fused->filters.size() && kept; ++f) {
        const FusedFilter& filter = fused->filters[f];
        if (!row_passes[f].empty()) {
          kept = row_passes[f][r] != 0;
          continue;
        }
        int8_t* memo = filter.per_value ? &memos[f][values.codes[filter.columns[0]][r]] : nullptr;
        if (memo != nullptr && *memo != kUnknown) {
          kept = *memo != 0;
          continue;
        }
        if (comparisons[f]) {
          kept = comparisons[f]->passes(values.value(filter.columns[0], r));
          *memo = kept ? 1 : 0;
          continue;
        }
        if (texts[f]) {
          kept = storage::column_test_matches(*texts[f], values.value(filter.columns[0], r));
          *memo = kept ? 1 : 0;
          continue;
        }
        node.properties.clear();
        for (size_t c = 0; c < filter.columns.size(); ++c) {
          if (const core::PropertyValue* value = values.value(filter.columns[c], r)) {
            node.properties.emplace(filter.names[c], runtime_from_property(*value));
          }
        }
        auto result = evaluate(*filter.predicate, row, w.eval());
        if (!result.ok()) return RowsResult(core::Err(exec_error_from_eval(result.error())));
        kept = is_true(result.value());
        if (memo != nullptr) *memo = kept ? 1 : 0;
      }
      if (kept) selected.push_back(r);
    }
  }
  // Weighted rows (by_weight) are fewer than the nodes they stand for.
  const size_t row_count = values.weights.empty() ? values.rows : values.weights.size();
  const size_t count = all_rows ? row_count : passing_count.value_or(selected.size());
  auto row_at = [&](size_t i) { return all_rows ? i : selected[i]; };

  auto value_at = [&](size_t column, size_t row) {
    const core::PropertyValue* value = values.value(column, row);
    return value == nullptr ? core::RuntimeValue() : runtime_from_property(*value);
  };
  auto fold = [&](AggregateGroup& group, size_t row) {
    for (size_t a = 0; a < op.aggregates.size(); ++a) {
      const std::optional<Source>& source = fused->arguments[a];
      if (!source) {
        group.states[a].add_row();
      } else if (source->node) {
        group.states[a].add(core::RuntimeValue(true));
      } else {
        group.states[a].add(value_at(source->column, row));
      }
    }
  };

  std::vector<std::pair<std::string, AggregateGroup>> groups;
  if (op.keys.empty()) {
    // One group, also over no nodes at all.
    groups.emplace_back(std::string(), AggregateGroup::fresh(op));
    AggregateGroup& group = groups.front().second;
    // Counts of rows and of scanned nodes need no row.
    std::vector<size_t> per_row;
    for (size_t a = 0; a < op.aggregates.size(); ++a) {
      const std::optional<Source>& source = fused->arguments[a];
      if (!source) group.states[a].add_rows(count);
      else if (source->node) group.states[a].add_distinct_present(count);
      else per_row.push_back(a);
    }
    for (size_t a : per_row) {
      const size_t column = fused->arguments[a]->column;
      for (size_t i = 0; i < count; ++i) group.states[a].add(value_at(column, row_at(i)));
    }
  } else if (fused->keys.size() == 1) {
    // Equal value codes hold equal values: the key text is built once per
    // code, and each row finds its group by its code.
    const size_t column = fused->keys.front().column;
    const std::vector<uint32_t>& codes = values.codes[column];
    std::unordered_map<std::string, size_t> index;
    std::vector<size_t> group_of_code(values.dictionaries[column].size(), SIZE_MAX);
    std::string text;
    auto group_of = [&](uint32_t code, size_t row) {
      size_t& group = group_of_code[code];
      if (group == SIZE_MAX) {
        core::RuntimeValue key = value_at(column, row);
        text.clear();
        append_value_key(text, key);
        text += '|';
        auto [it, inserted] = index.try_emplace(text, groups.size());
        if (inserted) {
          AggregateGroup fresh = AggregateGroup::fresh(op);
          fresh.keys.push_back(std::move(key));
          groups.emplace_back(text, std::move(fresh));
        }
        group = it->second;
      }
      return group;
    };
    if (counts_only) {
      // Counts need only how many nodes hold each code: one pass over the
      // codes (a row weighs what the scan says, else one), then one fold
      // per group, whose codes' weights add up to its node count.
      std::vector<int64_t> rows_of_code(group_of_code.size(), 0);
      std::vector<size_t> first_row(group_of_code.size(), SIZE_MAX);
      const std::vector<int64_t>& weights = values.weights;
      for (size_t i = 0; i < count; ++i) {
        const size_t row = row_at(i);
        if (first_row[codes[row]] == SIZE_MAX) first_row[codes[row]] = row;
        rows_of_code[codes[row]] += weights.empty() ? 1 : weights[row];
      }
      std::vector<int64_t> rows_of_group;
      for (uint32_t code = 0; code < rows_of_code.size(); ++code) {
        if (first_row[code] == SIZE_MAX) continue;
        const size_t g = group_of(code, first_row[code]);
        if (rows_of_group.size() <= g) rows_of_group.resize(g + 1, 0);
        rows_of_group[g] += rows_of_code[code];
      }
      // A group whose nodes were all taken back holds none.
      std::vector<std::pair<std::string, AggregateGroup>> kept;
      for (size_t g = 0; g < groups.size(); ++g) {
        if (rows_of_group[g] <= 0) continue;
        AggregateGroup& group = groups[g].second;
        const auto n = static_cast<uint64_t>(rows_of_group[g]);
        for (AggregateState& state : group.states) state.add_present_rows(n);
        kept.push_back(std::move(groups[g]));
      }
      groups = std::move(kept);
    } else {
      for (size_t i = 0; i < count; ++i) {
        const size_t row = row_at(i);
        fold(groups[group_of(codes[row], row)].second, row);
      }
    }
    std::sort(groups.begin(), groups.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  } else {
    std::unordered_map<std::string, size_t> index;
    std::string text;
    for (size_t i = 0; i < count; ++i) {
      const size_t row = row_at(i);
      text.clear();
      for (const Source& key : fused->keys) {
        append_value_key(text, value_at(key.column, row));
        text += '|';
      }
      auto [it, inserted] = index.try_emplace(text, groups.size());
      if (inserted) {
        AggregateGroup group = AggregateGroup::fresh(op);
        for (const Source& key : fused->keys) group.keys.push_back(value_at(key.column, row));
        groups.emplace_back(text, std::move(group));
      }
      fold(groups[it->second].second, row);
    }
    std::sort(groups.begin(), groups.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  }

  Rows out;
  out.reserve(groups.size());
  for (auto& [text, group] : groups) {
    auto row = group.finish(op);
    if (!row.ok()) return RowsResult(core::Err(std::move(row).error()));
    out.push_back(std::move(row).value());
  }
  return RowsResult(std::move(out));
}

}  // namespace velkor::query::walker
