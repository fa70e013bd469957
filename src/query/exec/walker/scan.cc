// The leaves that read nodes: NodeScan, NodeByPropertyValue and
// EdgeTypeCount (NodeById is node_by_id.cc's).
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <map>
#include <set>

#include "core/profile.h"
#include "query/exec/stop_poll.h"
#include "query/exec/value_semantics.h"
#include "query/exec/walker/column_filtered_scan.h"
#include "query/exec/walker/run.h"
#include "storage/read/equality_seek.h"
#include "storage/read/label_projected_scan.h"
#include "storage/read/matched_edge_count.h"
#include "storage/sst/property_predicate.h"

namespace velkor::query::walker {
namespace {

// Row `row` of scanned columns as node_value builds it from the row's
// record, without the record between.
core::NodeValue node_value_at(const storage::DecodedNodeColumns& columns, size_t row) {
  using Kind = core::PropertyValue::Kind;
  core::NodeValue node;
  node.id = columns.ids[row];
  const std::set<std::string>& labels = columns.label_sets[columns.label_set[row]];
  node.labels = core::LabelSet(labels.begin(), labels.end());
  for (const storage::PropertyColumn& column : columns.properties) {
    const uint8_t state = column.state[row];
    if (state == storage::PropertyColumn::kAbsent) continue;
    core::RuntimeValue value;
    if (state == storage::PropertyColumn::kPresent) {
      switch (column.kind) {
        case Kind::kBool:
          value = core::RuntimeValue(column.scalars[row] != 0);
          break;
        case Kind::kI64:
          value = core::RuntimeValue(static_cast<int64_t>(column.scalars[row]));
          break;
        case Kind::kF64:
          value = core::RuntimeValue(std::bit_cast<double>(column.scalars[row]));
          break;
        case Kind::kStr:
          value = core::RuntimeValue(column.texts[row]);
          break;
        default:
          value = runtime_from_property(column.values[row]);
      }
    }
    node.properties.emplace_hint(node.properties.end(), column.name, std::move(value));
  }
  return node;
}

// A scan whose plan reads only some properties: the node values hold just
// those, read per key from the tables' scan columns, so no other key of an
// overflow object is decoded (none at all for an empty list). Pushed-down
// predicates are tested on the same columns, against each node's newest
// version, as the record scan tests them.
// Where a scan's rows go: all returned at once, or handed to a sink a
// batch at a time (the sink may stop the scan with a failure).
struct ScanOut {
  const RowSink* sink = nullptr;
  const std::function<size_t(const Row&)>* batch_rows = nullptr;
  size_t at_once = 0;

  // After a row is appended to `rows`: hands them on when a batch is full.
  std::optional<ExecError> added(Rows& rows) {
    if (sink == nullptr) return std::nullopt;
    if (at_once == 0) at_once = (*batch_rows)(rows.front());
    if (rows.size() < at_once) return std::nullopt;
    at_once = (*batch_rows)(rows.front());
    return (*sink)(rows);
  }
  std::optional<ExecError> done(Rows& rows) {
    if (sink == nullptr || rows.empty()) return std::nullopt;
    return (*sink)(rows);
  }
};

// The scan's pushed-down predicates as tests the scan makes on its columns.
std::vector<storage::ColumnTest> column_tests(const plan::NodeScan& scan) {
  std::vector<storage::ColumnTest> tests;
  tests.reserve(scan.predicates.size());
  for (const storage::PropertyPredicate& predicate : scan.predicates) tests.push_back({predicate, false});
  return tests;
}

RowsResult projected_label_values(Walker& w, const plan::NodeScan& scan, ScanOut& to) {
  const std::vector<std::string>& names = *scan.required_properties;
  const size_t kept = names.size();
  std::optional<std::string_view> label;
  if (scan.label) label = *scan.label;
  const std::vector<storage::ColumnTest> tests = column_tests(scan);
  auto scanned = storage::scan_label_projected(w.snapshot(), label, names, nullptr, tests);
  if (!scanned.ok()) return core::Err(from_storage(scanned.error()));
  const storage::ProjectedNodes& nodes = scanned.value();
  std::vector<core::LabelSet> label_sets;
  label_sets.reserve(nodes.label_sets.size());
  for (const auto& set : nodes.label_sets) label_sets.emplace_back(set.begin(), set.end());
  // The kept names in map order, so each node's properties are appended in place.
  std::vector<size_t> order(kept);
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return names[a] < names[b]; });
  Rows rows;
  if (to.sink == nullptr) rows.reserve(nodes.size());
  StopPoll poll;
  for (size_t k = 0; k < nodes.size(); ++k) {
    if (auto stop = poll.step()) return core::Err(std::move(*stop));
    core::NodeValue node;
    node.id = nodes.ids[k];
    node.labels = label_sets[nodes.label_set[k]];
    for (size_t i : order) {
      if (const core::PropertyValue* value = nodes.value(i, k)) {
        node.properties.emplace_hint(node.properties.end(), names[i], runtime_from_property(*value));
      }
    }
    Row& row = rows.emplace_back();
    row.emplace(scan.variable, std::move(node));
    if (auto failed = to.added(rows)) return core::Err(std::move(*failed));
  }
  if (auto failed = to.done(rows)) return core::Err(std::move(*failed));
  return rows;
}

// The whole label (with predicates only when some properties are read):
// node values built straight from the scan's rows, by reference, rather
// than from a copied record each.
RowsResult whole_label_values(Walker& w, const plan::NodeScan& scan, ScanOut& to) {
  if (scan.required_properties) return projected_label_values(w, scan, to);
  std::optional<std::string_view> label;
  if (scan.label) label = *scan.label;
  auto scanned = w.snapshot().scan_label_rows(label);
  if (!scanned.ok()) return core::Err(from_storage(scanned.error()));
  Rows rows;
  if (to.sink == nullptr) rows.reserve(scanned->nodes.size());
  StopPoll poll;
  for (const storage::NodeScanRows::Ref& ref : scanned->nodes) {
    if (auto stop = poll.step()) return core::Err(std::move(*stop));
    core::NodeValue node =
        ref.columns != nullptr ? node_value_at(*ref.columns, ref.row) : node_value(*ref.record);
    Row& row = rows.emplace_back();
    row.emplace(scan.variable, std::move(node));
    if (auto failed = to.added(rows)) return core::Err(std::move(*failed));
  }
  if (auto failed = to.done(rows)) return core::Err(std::move(*failed));
  return rows;
}

// A labelled scan with predicates whose plan reads whole nodes, when few
// nodes pass: the predicates are tested on the columns they read (as
// projected_label_values tests them), and only the passing nodes are read
// whole, by id in one batch, instead of every node of the label. Nothing
// when too many pass (the record scan then reads them all).
std::optional<RowsResult> few_passing_values(Walker& w, const plan::NodeScan& scan) {
  const std::vector<storage::ColumnTest> tests = column_tests(scan);
  auto scanned = storage::scan_label_projected(w.snapshot(), *scan.label, {}, nullptr, tests);
  if (!scanned.ok()) return RowsResult(core::Err(from_storage(scanned.error())));
  const storage::ProjectedNodes& nodes = scanned.value();  // ascending, as the record scan gives them
  if (!few_enough_to_read_by_id(nodes.size(), nodes.scanned)) return std::nullopt;
  core::profile::record("walker::few_passing_values.by_id", 0);
  return whole_nodes_by_id(w, *scan.label, nodes.ids, scan.variable);
}

}  // namespace

RowsResult node_scan(Walker& w, const plan::NodeScan& scan, std::optional<uint64_t> budget) {
  if (!budget && (scan.predicates.empty() || scan.required_properties)) {
    ScanOut whole;
    return whole_label_values(w, scan, whole);
  }
  if (!budget && scan.label) {
    if (std::optional<RowsResult> few = few_passing_values(w, scan)) return std::move(*few);
  }
  // A labelled scan reads that label; an unlabelled one reads every live
  // node once, whatever labels it carries (none included).
  // With a budget only the first records are read (the same ones, in the
  // same order); without, the whole label.
  std::optional<std::string_view> label;
  if (scan.label) label = *scan.label;
  auto records = budget ? w.snapshot().scan_first_nodes(label, scan.required_properties, scan.predicates,
                                                        static_cast<size_t>(std::min<uint64_t>(*budget, SIZE_MAX)))
                 : scan.label ? w.snapshot().scan_label_nodes(*scan.label, scan.required_properties, scan.predicates)
                              : w.snapshot().scan_all_nodes(scan.required_properties, scan.predicates);
  if (!records.ok()) return core::Err(from_storage(records.error()));
  Rows rows;
  std::vector<storage::NodeRecord>& found = records.value();
  size_t take = found.size();
  if (budget && *budget < take) take = static_cast<size_t>(*budget);
  rows.reserve(take);
  StopPoll poll;
  for (size_t i = 0; i < take; ++i) {
    if (auto stop = poll.step()) return core::Err(std::move(*stop));
    Row row;
    row.emplace(scan.variable, node_value(std::move(found[i])));
    rows.push_back(std::move(row));
  }
  return rows;
}

std::optional<std::optional<ExecError>> node_scan_streamed(Walker& w, const plan::NodeScan& scan,
                                                          const std::function<size_t(const Row&)>& batch_rows,
                                                          const RowSink& sink) {
  if (!scan.predicates.empty() && !scan.required_properties) return std::nullopt;
  ScanOut to{&sink, &batch_rows};
  RowsResult rows = whole_label_values(w, scan, to);
  if (!rows.ok()) return std::optional<ExecError>(std::move(rows).error());
  return std::optional<ExecError>();
}

namespace {

// The stored forms a sought value equals under Cypher's `=`: the value
// itself and, for a number, the other numeric kind when it holds the same
// number exactly (1 = 1.0). Empty for a kind the seek directories do not
// hold, and for NaN, which equals nothing.
std::vector<core::PropertyValue> seekable_forms(const core::RuntimeValue& value) {
  constexpr double kTwoTo63 = 9223372036854775808.0;
  std::vector<core::PropertyValue> forms;
  if (const bool* b = value.get_if<bool>()) {
    forms.emplace_back(*b);
  } else if (const std::string* s = value.get_if<std::string>()) {
    forms.emplace_back(*s);
  } else if (const int64_t* i = value.get_if<int64_t>()) {
    forms.emplace_back(*i);
    const double d = static_cast<double>(*i);
    if (d < kTwoTo63 && static_cast<int64_t>(d) == *i) forms.emplace_back(d);
  } else if (const double* f = value.get_if<double>()) {
    if (std::isnan(*f)) return forms;
    forms.emplace_back(*f);
    if (std::trunc(*f) == *f && *f >= -kTwoTo63 && *f < kTwoTo63) forms.emplace_back(static_cast<int64_t>(*f));
  }
  return forms;
}

// The live nodes of the label whose property equals `value` under
// Cypher's `=`, in ascending id order, through the seek directories; none
// when a form cannot be sought (then the caller scans).
core::Result<std::optional<std::vector<storage::NodeRecord>>, ExecError> seek_equal_nodes(
    Walker& w, const std::string& label, const std::string& property, const core::RuntimeValue& value) {
  std::vector<core::PropertyValue> forms = seekable_forms(value);
  if (forms.empty()) return std::optional<std::vector<storage::NodeRecord>>();
  std::vector<storage::NodeRecord> out;
  for (const core::PropertyValue& form : forms) {
    // Query results never show a node's LSN.
    auto found = storage::seek_nodes_by_value(w.snapshot(), label, property, form, storage::NodeLsn::kOmitted);
    if (!found.ok()) return core::Err(from_storage(found.error()));
    if (!found.value()) return std::optional<std::vector<storage::NodeRecord>>();
    for (storage::NodeRecord& record : *found.value()) out.push_back(std::move(record));
  }
  if (forms.size() > 1) {
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    out.erase(std::unique(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.id == b.id; }),
              out.end());
  }
  return std::optional<std::vector<storage::NodeRecord>>(std::move(out));
}

bool holds_equal(const storage::NodeRecord& record, const std::string& property, const core::RuntimeValue& value) {
  auto it = record.properties.find(property);
  return it != record.properties.end() && cypher_equals(runtime_from_property(it->second), value);
}

// The nodes of the label whose unique property equals `value` under
// Cypher's `=`. The constraint keeps stored values apart by kind, so a
// number may be held once as an integer and once as a float of the same
// value: up to one node per numeric form, in ascending id order.
core::Result<std::vector<core::NodeValue>, ExecError> nodes_by_unique_property(Walker& w, const std::string& label,
                                                                              const std::string& property,
                                                                              const core::RuntimeValue& value) {
  std::vector<core::NodeValue> nodes;
  if (const auto* text = value.get_if<std::string>()) {
    auto found = w.snapshot().lookup_node_by_property(label, property, *text);
    if (!found.ok()) return core::Err(from_storage(found.error()));
    if (found.value()) nodes.push_back(node_value(std::move(*found.value())));
    return nodes;
  }
  if (value.is_null()) return nodes;
  VELKOR_ASSIGN_OR_RETURN(auto sought, seek_equal_nodes(w, label, property, value));
  if (!sought) {
    auto records = w.snapshot().scan_label_nodes(label, std::nullopt, {});
    if (!records.ok()) return core::Err(from_storage(records.error()));
    sought = std::move(records).value();
  }
  for (storage::NodeRecord& record : *sought) {
    if (holds_equal(record, property, value)) nodes.push_back(node_value(std::move(record)));
  }
  return nodes;
}

// The seek's value as a column test's constant.
storage::PredicateScalar predicate_scalar(const core::PropertyValue& value) {
  if (const bool* b = value.get_if<bool>()) return storage::PredicateScalar::boolean(*b);
  if (const int64_t* i = value.get_if<int64_t>()) return storage::PredicateScalar::int64(*i);
  if (const double* f = value.get_if<double>()) return storage::PredicateScalar::float64(*f);
  return storage::PredicateScalar::utf8(*value.get_if<std::string>());
}

// The properties of the seek's variable that the plan reads, when it reads
// the node no other way (and the sought property among them); none when
// the plan reads it whole.
std::optional<std::vector<std::string>> read_properties(Walker& w, const plan::NodeByPropertyValue& op) {
  const passes::RequiredProperties* required = w.required_properties();
  if (required == nullptr) return std::nullopt;
  auto it = required->find(op.variable);
  if (it == required->end() || it->second.needs_all || !it->second.properties.contains(op.property)) {
    return std::nullopt;
  }
  return std::vector<std::string>(it->second.properties.begin(), it->second.properties.end());
}

// The seek of a value that many nodes of the label hold, as a scan of the
// label's columns testing the equality there (Cypher's `=`, as the seek),
// reading only the properties the plan reads.
std::optional<ExecError> scan_for_value(Walker& w, const plan::NodeByPropertyValue& op, const Row& row,
                                        const core::PropertyValue& value, Rows& out) {
  core::profile::record("walker::equality_seek.scanned", 0);
  plan::NodeScan scan;
  scan.variable = op.variable;
  scan.label = op.label;
  scan.predicates.push_back(
      storage::PropertyPredicate::compare(storage::PropertyPredicate::Op::kEq, op.property, predicate_scalar(value)));
  const passes::RequiredProperties* required = w.required_properties();
  if (required != nullptr) {
    auto it = required->find(op.variable);
    if (it != required->end() && !it->second.needs_all) {
      scan.required_properties.emplace(it->second.properties.begin(), it->second.properties.end());
    }
  }
  RowsResult scanned = node_scan(w, scan, std::nullopt);
  if (!scanned.ok()) return std::move(scanned).error();
  for (Row& found : scanned.value()) {
    auto node = found.find(op.variable);
    if (node == found.end()) continue;
    Row copy = row;
    row_bind(copy, op.variable, std::move(node->second));
    out.push_back(std::move(copy));
  }
  return std::nullopt;
}

// The nodes of the label whose property equals `value` under Cypher's `=`
// (1 finds a stored 1.0), each bound into a copy of `row`.
std::optional<ExecError> equality_seek(Walker& w, const plan::NodeByPropertyValue& op, const Row& row,
                                       const core::RuntimeValue& value, Rows& out) {
  if (value.is_null()) return std::nullopt;
  auto bind = [&](core::NodeValue node) {
    Row copy = row;
    row_bind(copy, op.variable, std::move(node));
    out.push_back(std::move(copy));
  };
  // A node the plan reads at most as present (count(n), or not at all) is
  // bound by its id when storage confirms it without reading it: each
  // stored form is exactly what the directories hold for it, and a node
  // holds one value, so the forms' ids together are the nodes equal to the
  // value (an integer's count finds its float twins without a node read).
  const std::vector<core::PropertyValue> forms = seekable_forms(value);
  const plan::NameSet* value_used = w.value_used_variables();
  if (!forms.empty() && value_used != nullptr && !value_used->contains(op.variable)) {
    std::vector<core::NodeId> ids;
    bool served = true;
    for (const core::PropertyValue& form : forms) {
      auto found = storage::seek_node_ids_by_value(w.snapshot(), op.label, op.property, form);
      if (!found.ok()) return ExecError::storage(found.error());
      if (!found.value()) {
        served = false;
        break;
      }
      ids.insert(ids.end(), found.value()->begin(), found.value()->end());
    }
    if (served) {
      if (forms.size() > 1) {
        std::sort(ids.begin(), ids.end());
        ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
      }
      for (const core::NodeId& id : ids) {
        core::NodeValue node;
        node.id = id;
        node.labels.insert(op.label);
        bind(std::move(node));
      }
      return std::nullopt;
    }
  }
  // A value many nodes hold (in any of its stored forms): their values
  // are read by column, where ids alone come cheaper from the directories
  // above.
  for (const core::PropertyValue& form : forms) {
    auto frequent = storage::seek_value_is_frequent(w.snapshot(), op.label, op.property, form);
    if (!frequent.ok()) return ExecError::storage(frequent.error());
    if (frequent.value()) return scan_for_value(w, op, row, forms.front(), out);
  }
  // A node the plan reads only some properties of gets just those, read
  // where storage holds them by column rather than from the whole node.
  if (std::optional<std::vector<std::string>> names = read_properties(w, op); names && !forms.empty()) {
    std::vector<storage::NodeRecord> records;
    bool served = true;
    for (const core::PropertyValue& form : forms) {
      auto found = storage::seek_node_properties_by_value(w.snapshot(), op.label, op.property, form, *names);
      if (!found.ok()) return ExecError::storage(found.error());
      if (!found.value()) {
        served = false;
        break;
      }
      for (storage::NodeRecord& record : *found.value()) records.push_back(std::move(record));
    }
    if (served) {
      if (forms.size() > 1) {
        std::sort(records.begin(), records.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
        records.erase(std::unique(records.begin(), records.end(),
                                  [](const auto& a, const auto& b) { return a.id == b.id; }),
                      records.end());
      }
      for (storage::NodeRecord& record : records) {
        if (holds_equal(record, op.property, value)) bind(node_value(std::move(record)));
      }
      return std::nullopt;
    }
  }
  auto sought = seek_equal_nodes(w, op.label, op.property, value);
  if (!sought.ok()) return std::move(sought).error();
  std::optional<std::vector<storage::NodeRecord>> records = std::move(sought).value();
  if (const auto* text = value.get_if<std::string>(); text != nullptr && !records) {
    auto found = w.snapshot().lookup_nodes_by_property(op.label, op.property, *text);
    if (!found.ok()) return ExecError::storage(found.error());
    records = std::move(found).value();
  }
  if (!records) {
    auto all = w.snapshot().scan_label_nodes(op.label, std::nullopt, {});
    if (!all.ok()) return ExecError::storage(all.error());
    records = std::move(all).value();
  }
  for (storage::NodeRecord& record : *records) {
    if (holds_equal(record, op.property, value)) bind(node_value(std::move(record)));
  }
  return std::nullopt;
}

// The nodes of one sought value, each bound into a copy of `row`.
std::optional<ExecError> seek_value(Walker& w, const plan::NodeByPropertyValue& op, const Row& row,
                                    const core::RuntimeValue& value, Rows& out) {
  if (op.equality_lookup) return equality_seek(w, op, row, value, out);
  auto nodes = nodes_by_unique_property(w, op.label, op.property, value);
  if (!nodes.ok()) return std::move(nodes).error();
  for (core::NodeValue& node : nodes.value()) {
    Row copy = row;
    row_bind(copy, op.variable, std::move(node));
    out.push_back(std::move(copy));
  }
  return std::nullopt;
}

// `v.property IN list`: the nodes equal to some element, each once (1 and
// 1.0 find the same node), in ascending id order as the scan meets them.
// A value that is no list finds none, as IN yields null for it.
std::optional<ExecError> seek_list(Walker& w, const plan::NodeByPropertyValue& op, const Row& row,
                                   const core::RuntimeValue& value, Rows& out) {
  const auto* list = value.get_if<core::RuntimeList>();
  if (list == nullptr) return std::nullopt;
  std::map<core::NodeId, Row> by_id;
  Rows found;
  StopPoll poll;
  for (const core::RuntimeValue& item : *list) {
    if (auto stop = poll.step()) return stop;
    found.clear();
    if (auto failed = seek_value(w, op, row, item, found)) return failed;
    for (Row& made : found) {
      const core::NodeId id = made.find(op.variable)->second.get_if<core::NodeValue>()->id;
      by_id.try_emplace(id, std::move(made));
    }
  }
  for (auto& [id, made] : by_id) out.push_back(std::move(made));
  return std::nullopt;
}

}  // namespace

RowsResult node_by_property_value(Walker& w, const plan::NodeByPropertyValue& op, Rows input) {
  Rows out;
  for (Row& row : input) {
    auto value = evaluate(op.value, row, w.eval());
    if (!value.ok()) return core::Err(exec_error_from_eval(value.error()));
    if (op.in_list) {
      if (auto failed = seek_list(w, op, row, value.value(), out)) return core::Err(std::move(*failed));
      continue;
    }
    if (op.equality_lookup) {
      if (auto failed = equality_seek(w, op, row, value.value(), out)) return core::Err(std::move(*failed));
      continue;
    }
    VELKOR_ASSIGN_OR_RETURN(std::vector<core::NodeValue> nodes,
                            nodes_by_unique_property(w, op.label, op.property, value.value()));
    for (size_t i = 0; i < nodes.size(); ++i) {
      if (i + 1 == nodes.size()) {
        row_bind(row, op.variable, std::move(nodes[i]));
        out.push_back(std::move(row));
      } else {
        Row copy = row;
        row_bind(copy, op.variable, std::move(nodes[i]));
        out.push_back(std::move(copy));
      }
    }
  }
  return out;
}

RowsResult edge_type_count(Walker& w, const plan::EdgeTypeCount& op) {
  // The count of ()-[:T]->(): an edge whose endpoint node is absent is
  // not matched, as on the expansion path.
  auto count = storage::count_edges_between_live_nodes(w.snapshot(), op.types);
  if (!count.ok()) return core::Err(from_storage(count.error()));
  Rows rows(1);
  rows[0].emplace(op.alias, static_cast<int64_t>(count.value()));
  return rows;
}

}  // namespace velkor::query::walker
