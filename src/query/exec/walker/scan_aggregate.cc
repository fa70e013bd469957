// The fused scan aggregation: an Aggregate directly over a labelled
// NodeScan whose grouping keys and aggregate arguments read the scanned
// node only through plain properties (n.city, count(n.age), count(*),
// count(n)) is answered from the scan's property columns, without building
// a node value or a row per node. It gives what Aggregate over NodeScan
// gives: the same live nodes (last writer wins over memtable, staged writes
// and tables), groups in ascending group key order, the values and
// failures of AggregateState, and the row cap applied to the scanned nodes.
#include <algorithm>
#include <string>
#include <unordered_map>

#include "query/exec/limits.h"
#include "query/exec/value_key.h"
#include "query/exec/walker/aggregate_state.h"
#include "query/exec/walker/run.h"
#include "storage/read/label_value_scan.h"

namespace velkor::query::walker {
namespace {

// What one key or argument reads per node: a property column, or the node
// itself (only ever tested for null, which a scanned node never is).
struct Source {
  bool node = false;
  size_t column = 0;
};

// The shape test: the property name `expr` reads of `variable`, or none.
std::optional<std::string> plain_property(const Expr& expr, const std::string& variable) {
  const auto* property = expr.as<PropertyExpr>();
  if (property == nullptr) return std::nullopt;
  const auto* base = property->base->as<VariableExpr>();
  if (base == nullptr || base->name.text != variable) return std::nullopt;
  // The node's id reads as a property but lives in no column.
  if (property->key.text == "_id") return std::nullopt;
  return property->key.text;
}

struct FusedPlan {
  std::vector<std::string> properties;
  std::vector<Source> keys;
  std::vector<std::optional<Source>> arguments;  // none for count(*)
};

std::optional<FusedPlan> fused_plan(const plan::Aggregate& op, const plan::NodeScan& scan) {
  FusedPlan out;
  auto column_of = [&](const std::string& name) {
    auto it = std::find(out.properties.begin(), out.properties.end(), name);
    if (it != out.properties.end()) return static_cast<size_t>(it - out.properties.begin());
    out.properties.push_back(name);
    return out.properties.size() - 1;
  };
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

struct Group {
  std::vector<core::RuntimeValue> keys;
  std::vector<AggregateState> states;
};

}  // namespace

std::optional<RowsResult> scan_aggregate(Walker& w, const plan::Aggregate& op) {
  const auto* scan = op.input->as<plan::NodeScan>();
  if (scan == nullptr || !scan->label) return std::nullopt;
  std::optional<FusedPlan> fused = fused_plan(op, *scan);
  if (!fused) return std::nullopt;

  // The scan's own operator frame.
  if (auto stop = deadline_error()) return RowsResult(core::Err(std::move(*stop)));
  auto scanned = storage::scan_label_values(w.snapshot(), *scan->label, fused->properties, scan->predicates,
                                              /*with_ids=*/false);
  if (!scanned.ok()) return RowsResult(core::Err(from_storage(scanned.error())));
  const storage::LabelValues& values = scanned.value();
  const size_t count = values.rows;
  if (exceeds_row_cap(count)) return RowsResult(core::Err(ExecError::row_cap(*current_row_cap())));

  auto new_group = [&] {
    Group group;
    for (const plan::AggregateEntry& entry : op.aggregates) group.states.emplace_back(entry);
    return group;
  };
  auto value_at = [&](size_t column, size_t row) {
    const core::PropertyValue* value = values.columns[column][row];
    return value == nullptr ? core::RuntimeValue() : runtime_from_property(*value);
  };
  auto fold = [&](Group& group, size_t row) {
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

  std::vector<std::pair<std::string, Group>> groups;
  if (op.keys.empty()) {
    // One group, also over no nodes at all.
    groups.emplace_back(std::string(), new_group());
    Group& group = groups.front().second;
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
      for (size_t row = 0; row < count; ++row) group.states[a].add(value_at(column, row));
    }
  } else if (fused->keys.size() == 1) {
    // Equal value pointers hold equal values: the key text is built once
    // per distinct pointer.
    const size_t column = fused->keys.front().column;
    std::unordered_map<std::string, size_t> index;
    std::unordered_map<const core::PropertyValue*, size_t> by_pointer;
    std::string text;
    for (size_t row = 0; row < count; ++row) {
      const core::PropertyValue* pointer = values.columns[column][row];
      auto known = by_pointer.find(pointer);
      if (known == by_pointer.end()) {
        core::RuntimeValue key = value_at(column, row);
        text.clear();
        append_value_key(text, key);
        text += '|';
        auto [it, inserted] = index.try_emplace(text, groups.size());
        if (inserted) {
          Group group = new_group();
          group.keys.push_back(std::move(key));
          groups.emplace_back(text, std::move(group));
        }
        known = by_pointer.emplace(pointer, it->second).first;
      }
      fold(groups[known->second].second, row);
    }
    std::sort(groups.begin(), groups.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  } else {
    std::unordered_map<std::string, size_t> index;
    std::string text;
    for (size_t row = 0; row < count; ++row) {
      text.clear();
      for (const Source& key : fused->keys) {
        append_value_key(text, value_at(key.column, row));
        text += '|';
      }
      auto [it, inserted] = index.try_emplace(text, groups.size());
      if (inserted) {
        Group group = new_group();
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
    Row row;
    for (size_t k = 0; k < op.keys.size(); ++k) row_bind(row, op.keys[k].alias, std::move(group.keys[k]));
    for (size_t a = 0; a < op.aggregates.size(); ++a) {
      auto value = group.states[a].finish();
      if (!value.ok()) return RowsResult(core::Err(std::move(value).error()));
      row_bind(row, op.aggregates[a].alias, std::move(value).value());
    }
    out.push_back(std::move(row));
  }
  return RowsResult(std::move(out));
}

}  // namespace velkor::query::walker
