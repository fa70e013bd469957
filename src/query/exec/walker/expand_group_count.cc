// The fused aggregate over an expansion:
//
//   MATCH (a:A)-[r:T]->(b) RETURN a.city AS city, count(*) AS n
//   MATCH (a:A)-[r:T]->(b:B) WHERE a.age < b.age RETURN b.age AS age, count(b) AS n
//
// The source is scanned (under a label, or every node without predicates);
// every key is a plain property or the id of one end, every aggregate
// counts rows (count(*), or count of the source, the relationship or the
// target, never null in an expansion's rows), and the Filters between the
// Aggregate and the Expand read only plain properties of the two ends.
// Aggregates of values are the pipeline's, which reads them as columns
// (a value at a time here cost several times more). The sources'
// partners are listed relationship by relationship, the partners that end
// a row found once each, each Filter's result kept per combination of the
// values it reads; values come from the property columns of each end's
// label (of every node for a target without one). Counts of rows alone
// weigh each node of the keyed end by the rows it is in, read from the
// per-node degrees of the type's tables when they decide it (no
// relationship is listed then, nor any adjacency block built), else from
// the blocks that alone decide the partners both ways (tables with
// tombstones, several tables, relationships in the memtable: the block
// merged from them, kept across statements). Filter results are kept in
// a flat table per pair of value combinations; more pairs than it holds
// leave the query to the operators.
// Groups, values and their order are those of the operators one after the
// other: a node in no row makes no group, and groups come in key-text
// order. A failing Filter or aggregate, or a row cap (which counts rows),
// leaves the query to the operators, which report it.
#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/node_id.h"
#include "core/profile.h"
#include "query/exec/limits.h"
#include "query/exec/value_key.h"
#include "query/exec/walker/aggregate_state.h"
#include "query/exec/walker/node_property_reads.h"
#include "query/exec/walker/run.h"
#include "storage/read/adjacency_degrees.h"
#include "storage/read/label_projected_scan.h"
#include "storage/read/label_value_scan.h"
#include "storage/read/snapshot.h"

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

// Whether every aggregate counts rows: count(*), or the count of an end or
// of the relationship, never null in an expansion's rows.
bool counts_rows(const plan::Aggregate& op, const plan::Expand& expand_op) {
  return std::all_of(op.aggregates.begin(), op.aggregates.end(), [&](const plan::AggregateEntry& entry) {
    if (!entry.argument) return true;
    const auto* variable = entry.argument->as<VariableExpr>();
    if (variable == nullptr || entry.function != plan::AggregateFunction::kCount || entry.distinct) return false;
    const std::string& name = variable->name.text;
    return name == expand_op.source || name == expand_op.target || name == expand_op.rel_variable;
  });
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

// One end's nodes with the columns read of them: a labelled scan's values,
// numbered by its columns' dictionaries, or a projected scan's value
// pointers, numbered here.
class EndNodes {
 public:
  explicit EndNodes(storage::LabelValues values) : nodes_(std::move(values)) {}
  explicit EndNodes(storage::ProjectedNodes nodes) : nodes_(std::move(nodes)) {}

  const std::vector<core::NodeId>& ids() const {
    return std::visit([](const auto& nodes) -> const std::vector<core::NodeId>& { return nodes.ids; }, nodes_);
  }
  const core::PropertyValue* value(size_t column, size_t row) const {
    return std::visit([&](const auto& nodes) { return nodes.value(column, row); }, nodes_);
  }

  // Column `column` as a number per row and the value of each number:
  // equal numbers, equal values (the same value may have two numbers).
  struct Numbered {
    std::vector<uint32_t> code;
    std::vector<const core::PropertyValue*> values;
  };
  Numbered numbered(size_t column) const {
    if (const auto* scanned = std::get_if<storage::LabelValues>(&nodes_)) {
      return Numbered{scanned->codes[column], scanned->dictionaries[column]};
    }
    const auto& nodes = std::get<storage::ProjectedNodes>(nodes_);
    Numbered out;
    out.code.resize(nodes.size());
    std::unordered_map<const core::PropertyValue*, uint32_t> numbers;
    for (size_t row = 0; row < nodes.size(); ++row) {
      const core::PropertyValue* value = nodes.value(column, row);
      auto [it, inserted] = numbers.try_emplace(value, static_cast<uint32_t>(out.values.size()));
      if (inserted) out.values.push_back(value);
      out.code[row] = it->second;
    }
    return out;
  }

 private:
  std::variant<storage::LabelValues, storage::ProjectedNodes> nodes_;
};

// Each node's combination of the values of some columns as one number:
// equal numbers, equal values (the same values may have two numbers, which
// only costs a Filter evaluated or a key text made twice). `count` bounds
// the numbers.
struct ValueCodes {
  std::vector<uint32_t> code;
  uint32_t count = 1;
};

// One column's numbers as they are; several columns' tuples of numbers,
// numbered in order of first appearance.
ValueCodes value_codes(const EndNodes& nodes, const std::vector<size_t>& columns) {
  const size_t rows = nodes.ids().size();
  if (columns.empty()) return ValueCodes{std::vector<uint32_t>(rows, 0), 1};
  if (columns.size() == 1) {
    EndNodes::Numbered numbered = nodes.numbered(columns.front());
    const auto count = static_cast<uint32_t>(std::max<size_t>(numbered.values.size(), 1));
    return ValueCodes{std::move(numbered.code), count};
  }
  std::vector<std::vector<uint32_t>> numbered;
  for (size_t column : columns) numbered.push_back(nodes.numbered(column).code);
  ValueCodes out;
  out.code.resize(rows);
  out.count = 0;
  std::unordered_map<std::string, uint32_t> numbers;
  std::string tuple;
  for (size_t row = 0; row < rows; ++row) {
    tuple.clear();
    for (const auto& column : numbered) tuple.append(reinterpret_cast<const char*>(&column[row]), sizeof(uint32_t));
    auto [it, inserted] = numbers.try_emplace(tuple, out.count);
    if (inserted) ++out.count;
    out.code[row] = it->second;
  }
  out.count = std::max<uint32_t>(out.count, 1);
  return out;
}

core::RuntimeValue runtime_or_null(const core::PropertyValue* value) {
  return value == nullptr ? core::RuntimeValue() : runtime_from_property(*value);
}

// Whether every one of `ids` (ascending) is among `among` (ascending).
bool all_among(const std::vector<core::NodeId>& ids, const std::vector<core::NodeId>& among) {
  size_t j = 0;
  for (const core::NodeId& id : ids) {
    while (j < among.size() && among[j] < id) ++j;
    if (j == among.size() || among[j] != id) return false;
  }
  return true;
}

// The degree of `node` among `nodes` (ascending), 0 when absent.
uint32_t degree_of(const storage::NodeDegrees& degrees, const core::NodeId& node) {
  auto at = std::lower_bound(degrees.nodes.begin(), degrees.nodes.end(), node);
  return at != degrees.nodes.end() && *at == node ? degrees.degrees[at - degrees.nodes.begin()] : 0;
}

bool among(const std::vector<core::NodeId>& ids, const core::NodeId& id) {
  return std::binary_search(ids.begin(), ids.end(), id);
}

// Rows per node of `keyed` (ascending) from the per-node degrees of the
// type's two tables (storage/read/adjacency_degrees.h), without listing a
// relationship: when every node of the other end's table is among `other`
// (the nodes that end may be), each relationship of a keyed node makes one
// row, so its rows are its degree. The memtable's relationships of the
// type then correct the tables' degrees: a new one between a keyed node
// and one of `other` adds a row, a tombstone of one the tables hold takes
// one back, and new properties of one they hold change nothing; whether
// the tables hold a pair is known when either end has no relationship of
// the type in its table. Only for one hop of one type in one direction
// with nothing tested on the way. Nothing when the degrees do not decide
// (several tables, tombstones in a table, a pair listed twice, an end
// outside `other`, a memtable relationship the tables may or may not
// hold): the expansion lists them then.
using DegreeRows = std::optional<core::Result<std::vector<uint64_t>, ExecError>>;

// One hop of one type in one direction with nothing tested on the way.
bool plain_one_hop(const plan::Expand& op) {
  return !op.range && !op.optional && !op.target_bound && op.shortest == plan::ShortestMode::kNone &&
         !op.path_variable && op.rel_properties.empty() && op.target_properties.empty() && op.types &&
         op.types->size() == 1 && op.direction != plan::Direction::kBoth;
}

// The same rows from the blocks that alone decide the type's partners
// both ways (Snapshot::exact_partner_block: the tables' own, or merged
// with their tombstones and the memtable's relationships), for when the
// tables' degrees do not decide: a keyed node's rows are its partners in
// its block, when every node of the other block is among `other`.
DegreeRows rows_by_blocks(Walker& w, const plan::Expand& op, bool by_source, const std::vector<core::NodeId>& keyed,
                          const std::vector<core::NodeId>& other) {
  if (!plain_one_hop(op)) return std::nullopt;
  using storage::EdgeDirection;
  using Counted = core::Result<std::vector<uint64_t>, ExecError>;
  const EdgeDirection source_side = op.direction == plan::Direction::kOutgoing ? EdgeDirection::kOut : EdgeDirection::kIn;
  const EdgeDirection target_side = source_side == EdgeDirection::kOut ? EdgeDirection::kIn : EdgeDirection::kOut;
  auto theirs = w.snapshot().exact_partner_block(op.types->front(), by_source ? target_side : source_side);
  if (!theirs.ok()) return Counted(core::Err(from_storage(theirs.error())));
  if (!theirs.value() || !all_among((*theirs.value())->vertices, other)) return std::nullopt;
  auto mine = w.snapshot().exact_partner_block(op.types->front(), by_source ? source_side : target_side);
  if (!mine.ok()) return Counted(core::Err(from_storage(mine.error())));
  if (!mine.value()) return std::nullopt;
  const storage::CsrAdjacency& block = **mine.value();
  std::vector<uint64_t> rows(keyed.size(), 0);
  size_t j = 0;
  for (size_t k = 0; k < keyed.size(); ++k) {
    while (j < block.vertices.size() && block.vertices[j] < keyed[k]) ++j;
    if (j < block.vertices.size() && block.vertices[j] == keyed[k]) rows[k] = block.offsets[j + 1] - block.offsets[j];
  }
  core::profile::record("walker::expand_group_count.block_degrees", 0);
  return Counted(std::move(rows));
}

DegreeRows rows_by_degrees(Walker& w, const plan::Expand& op, bool by_source, const std::vector<core::NodeId>& keyed,
                           const std::vector<core::NodeId>& other) {
  if (!plain_one_hop(op)) return std::nullopt;
  using storage::EdgeDirection;
  const EdgeDirection source_side = op.direction == plan::Direction::kOutgoing ? EdgeDirection::kOut : EdgeDirection::kIn;
  const EdgeDirection target_side = source_side == EdgeDirection::kOut ? EdgeDirection::kIn : EdgeDirection::kOut;
  using Counted = core::Result<std::vector<uint64_t>, ExecError>;
  // The memtable's relationships as (keyed end, other end, put), with
  // whether the other end's table lists any relationship of the node.
  struct Change {
    core::NodeId keyed;
    core::NodeId other;
    bool put = false;
    bool other_listed = false;
  };
  std::vector<Change> changes;
  const bool keyed_is_src = (by_source ? source_side : target_side) == EdgeDirection::kOut;
  for (const storage::MemEdge& edge : storage::memtable_edges_of_type(w.snapshot(), op.types->front())) {
    changes.push_back(Change{keyed_is_src ? edge.src : edge.dst, keyed_is_src ? edge.dst : edge.src, edge.put});
  }
  const bool tables_only = !changes.empty();
  // One table after the other, each let go before the next is read: the
  // other end's first, as the test most likely to refuse; then the keyed
  // end's, decoded whole to refuse a pair listed twice (both tables list
  // the same relationships).
  uint64_t edge_count = 0;
  {
    auto theirs = storage::read_node_degrees(w.snapshot(), op.types->front(), by_source ? target_side : source_side,
                                             /*decode_partners=*/false, tables_only);
    if (!theirs.ok()) return Counted(core::Err(from_storage(theirs.error())));
    if (!theirs.value() || !all_among(theirs.value()->nodes, other)) return std::nullopt;
    edge_count = theirs.value()->edge_count;
    for (Change& change : changes) change.other_listed = degree_of(*theirs.value(), change.other) != 0;
  }
  auto read = storage::read_node_degrees(w.snapshot(), op.types->front(), by_source ? source_side : target_side,
                                         /*decode_partners=*/true, tables_only);
  if (!read.ok()) return Counted(core::Err(from_storage(read.error())));
  if (!read.value() || read.value()->edge_count != edge_count) return std::nullopt;
  const storage::NodeDegrees& mine = *read.value();
  std::vector<uint64_t> rows(keyed.size(), 0);
  size_t j = 0;
  for (size_t k = 0; k < keyed.size(); ++k) {
    while (j < mine.nodes.size() && mine.nodes[j] < keyed[k]) ++j;
    if (j < mine.nodes.size() && mine.nodes[j] == keyed[k]) rows[k] = mine.degrees[j];
  }
  for (const Change& change : changes) {
    const bool held = change.other_listed && degree_of(mine, change.keyed) != 0;
    if (held) return std::nullopt;  // the tables may hold the pair: only its listing tells
    // A pair no table holds: a put is a new relationship, a tombstone hides nothing.
    if (!change.put) continue;
    auto at = std::lower_bound(keyed.begin(), keyed.end(), change.keyed);
    if (at == keyed.end() || *at != change.keyed || !among(other, change.other)) continue;
    ++rows[at - keyed.begin()];
  }
  core::profile::record("walker::expand_group_count.degrees", 0);
  return Counted(std::move(rows));
}

// Pairs of value combinations up to this many keep their Filter results in
// a flat table (a byte each); more leave the query to the operators.
constexpr uint64_t kFlatFilterMemo = uint64_t{1} << 24;

// What the count reads, from the plan alone; none for another shape.
struct GroupShape {
  std::vector<const plan::Filter*> filters;  // the highest first
  const plan::Expand* expand = nullptr;
  const plan::NodeScan* scan = nullptr;
  bool by_source = false;
  std::vector<std::string> names;  // the keys' properties of the keyed end
  std::vector<std::string> source_filter, target_filter;
};

std::optional<GroupShape> group_shape(const plan::Aggregate& op) {
  GroupShape shape;
  std::vector<const plan::Filter*>& filters = shape.filters;
  const auto* expand_op = under_filters(*op.input, filters).as<plan::Expand>();
  if (expand_op == nullptr) return std::nullopt;
  shape.expand = expand_op;
  if (!counts_rows(op, *expand_op)) return std::nullopt;
  // A bare count of an expansion is expand_count's.
  if (op.keys.empty() && filters.empty()) return std::nullopt;
  const auto* scan = expand_op->input->as<plan::NodeScan>();
  if (scan == nullptr || scan->variable != expand_op->source) return std::nullopt;
  if (!scan->label && !scan->predicates.empty()) return std::nullopt;
  if (expand_op->target_labels.size() > 1 || expand_op->target == expand_op->source) return std::nullopt;
  std::optional<std::vector<std::string>> names = key_properties(op, expand_op->source);
  shape.by_source = names.has_value();
  if (!shape.by_source) {
    names = key_properties(op, expand_op->target);
    if (!names) return std::nullopt;
  }
  // The Filters' properties of each end; their results are kept per
  // combination of the values they read, so they must read nothing else.
  for (const plan::Filter* filter_op : filters) {
    if (!reads_plain_properties_of(filter_op->predicate, expand_op->source, expand_op->target, shape.source_filter,
                                   shape.target_filter) ||
        reads_clock(filter_op->predicate) || reads_randomness(filter_op->predicate)) {
      return std::nullopt;
    }
  }
  // One hop, each source's rows taken together (Expansion::takes_rows_together).
  const plan::Expand& step = *expand_op;
  const bool one_hop = !step.range || (!step.range->min_parameter && !step.range->max_parameter &&
                                       step.range->min == 1 && step.range->max == 1);
  if (!one_hop || step.optional || step.shortest != plan::ShortestMode::kNone || step.target_bound ||
      !step.rel_properties.empty() || !step.target_properties.empty()) {
    return std::nullopt;
  }
  shape.scan = scan;
  shape.names = std::move(*names);
  return shape;
}

}  // namespace

bool expand_group_count_fits(const plan::Aggregate& op) { return group_shape(op).has_value(); }

std::optional<GroupCountReads> expand_group_count_reads(const plan::Aggregate& op) {
  std::optional<GroupShape> shape = group_shape(op);
  if (!shape) return std::nullopt;
  GroupCountReads reads;
  if (shape->scan->label) reads.source_label = *shape->scan->label;
  if (!shape->expand->target_labels.empty()) reads.target_label = shape->expand->target_labels.front();
  reads.reads_target = !shape->by_source || !shape->target_filter.empty();
  reads.degrees_may_decide = shape->filters.empty() && shape->scan->predicates.empty();
  reads.source_filter = std::move(shape->source_filter);
  reads.target_filter = std::move(shape->target_filter);
  return reads;
}

std::optional<RowsResult> expand_group_count(Walker& w, const plan::Aggregate& op) {
  if (current_row_cap()) return std::nullopt;
  std::optional<GroupShape> shape = group_shape(op);
  if (!shape) return std::nullopt;
  const std::vector<const plan::Filter*>& filters = shape->filters;
  const plan::Expand* expand_op = shape->expand;
  const plan::NodeScan* scan = shape->scan;
  const bool by_source = shape->by_source;
  std::optional<std::vector<std::string>> names = std::move(shape->names);
  std::vector<std::string>& source_filter = shape->source_filter;
  std::vector<std::string>& target_filter = shape->target_filter;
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
  const bool reads_target = !by_source || !target_filter.empty();
  std::optional<EndNodes> sources;
  if (scan->label) {
    auto scanned = storage::scan_label_values(w.snapshot(), *scan->label, source_names, scan->predicates,
                                              /*with_ids=*/true);
    if (!scanned.ok()) return failed(from_storage(scanned.error()));
    sources.emplace(std::move(scanned).value());
  } else {
    auto scanned = storage::scan_label_projected(w.snapshot(), std::nullopt, source_names);
    if (!scanned.ok()) return failed(from_storage(scanned.error()));
    sources.emplace(std::move(scanned).value());
  }
  const std::vector<core::NodeId>& source_ids = sources->ids();
  // The nodes a row's target may be, with the columns read of them: the
  // scan of its label (of every node without one), which storage holds.
  std::optional<std::string_view> target_label;
  if (!expand_op->target_labels.empty()) target_label = expand_op->target_labels.front();
  std::optional<EndNodes> targets;
  auto scan_targets = [&](std::span<const std::string> properties) -> std::optional<ExecError> {
    auto target_scan = storage::scan_label_projected(w.snapshot(), target_label, properties);
    if (!target_scan.ok()) return from_storage(target_scan.error());
    targets.emplace(std::move(target_scan).value());
    return std::nullopt;
  };

  // Counts of rows alone need no relationship listed when degrees decide.
  std::optional<std::vector<uint64_t>> degree_rows;  // per keyed node
  if (filters.empty()) {
    if (reads_target) {
      if (auto error = scan_targets(target_names)) return failed(std::move(*error));
    }
    std::optional<EndNodes> admitted;  // the targets, when the keyed end is the source
    if (by_source) {
      auto scanned = storage::scan_label_projected(w.snapshot(), target_label, {});
      if (!scanned.ok()) return failed(from_storage(scanned.error()));
      admitted.emplace(std::move(scanned).value());
    }
    const std::vector<core::NodeId>& keyed = by_source ? source_ids : targets->ids();
    const std::vector<core::NodeId>& other = by_source ? admitted->ids() : source_ids;
    DegreeRows counted = rows_by_degrees(w, *expand_op, by_source, keyed, other);
    if (!counted) counted = rows_by_blocks(w, *expand_op, by_source, keyed, other);
    if (counted) {
      if (!counted->ok()) return failed(std::move(*counted).error());
      degree_rows = std::move(*counted).value();
    }
  }

  ExpansionPartners partners;
  // Which partners end a row: when values of the target are read, exactly
  // the nodes of `targets`; else as the expansion tests them.
  constexpr uint32_t kNone = UINT32_MAX;
  std::vector<uint32_t> row_of;  // per distinct partner, its row in `targets` or kNone
  if (!degree_rows) {
    auto listed = expansion_partners(w, *expand_op, source_ids);
    if (!listed) return std::nullopt;
    if (!listed->ok()) return failed(std::move(*listed).error());
    partners = std::move(*listed).value();
  }
  const std::vector<core::NodeId>& distinct = partners.distinct;
  if (degree_rows) {
    // Nothing to list.
  } else if (!reads_target) {
    auto tested = partners_ending_rows(w, *expand_op, distinct);
    if (!tested.ok()) return failed(std::move(tested).error());
    row_of.assign(distinct.size(), kNone);
    for (size_t k = 0; k < distinct.size(); ++k) {
      if (tested.value()[k]) row_of[k] = 0;
    }
  } else {
    if (!targets) {
      if (auto error = scan_targets(target_names)) return failed(std::move(*error));
    }
    const std::vector<core::NodeId>& target_ids = targets->ids();
    // Both ascending.
    row_of.assign(distinct.size(), kNone);
    size_t row = 0;
    for (size_t k = 0; k < distinct.size(); ++k) {
      while (row < target_ids.size() && target_ids[row] < distinct[k]) ++row;
      if (row < target_ids.size() && target_ids[row] == distinct[k]) row_of[k] = static_cast<uint32_t>(row);
    }
  }
  if (auto stop = deadline_error()) return RowsResult(core::Err(std::move(*stop)));

  // The Filters of one row, kept per pair of value combinations: each end's
  // combination of the values they read as one number per node.
  ValueCodes source_codes, target_codes;
  if (!filters.empty()) {
    source_codes = value_codes(*sources, source_columns);
    if (targets) target_codes = value_codes(*targets, target_columns);
  }
  const uint64_t pairs = uint64_t{source_codes.count} * target_codes.count;
  if (!filters.empty() && pairs > kFlatFilterMemo) return std::nullopt;
  constexpr int8_t kUnknown = -1;
  std::vector<int8_t> kept_by_pair(filters.empty() ? 0 : pairs, kUnknown);
  Row probe;
  auto passes = [&](size_t source_row, uint32_t target_row) -> std::optional<bool> {
    const uint64_t pair = uint64_t{source_codes.code[source_row]} * target_codes.count +
                          (targets ? target_codes.code[target_row] : 0);
    if (kept_by_pair[pair] != kUnknown) return kept_by_pair[pair] != 0;
    auto node_of = [](const EndNodes& end, const std::vector<std::string>& names, const std::vector<size_t>& columns,
                      size_t row) {
      core::NodeValue node;
      for (size_t f = 0; f < names.size(); ++f) {
        if (const core::PropertyValue* value = end.value(columns[f], row)) {
          node.properties.emplace(names[f], runtime_from_property(*value));
        }
      }
      return node;
    };
    row_bind(probe, expand_op->source, node_of(*sources, source_filter, source_columns, source_row));
    row_bind(probe, expand_op->target,
             targets ? node_of(*targets, target_filter, target_columns, target_row) : core::NodeValue());
    bool kept = true;
    for (auto it = filters.rbegin(); it != filters.rend() && kept; ++it) {
      auto result = evaluate((*it)->predicate, probe, w.eval());
      if (!result.ok()) return std::nullopt;
      kept = is_true(result.value());
    }
    kept_by_pair[pair] = kept ? 1 : 0;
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

  // The groups by the key text of the keyed end's values. Keyed by the id
  // alone, each keyed node is a group of its own, and the groups order as
  // the nodes do (the ids' texts order as the ids); keyed by properties
  // alone, each node finds its group by its keys' value numbers, each
  // number's key text made once.
  const EndNodes& keyed = by_source ? *sources : *targets;
  const std::vector<core::NodeId>& keyed_ids = keyed.ids();
  auto value_at = [&](size_t column, size_t row) {
    if ((*names)[column] == kIdKey) return core::RuntimeValue(core::format_node_id(keyed_ids[row]));
    return runtime_or_null(keyed.value(column, row));
  };
  const bool id_groups = names->size() == 1 && (*names)[0] == kIdKey;
  const bool keyed_by_id = std::find(names->begin(), names->end(), kIdKey) != names->end();
  struct Keyed {
    std::string text;
    size_t row = 0;  // the keyed node that made it
    AggregateGroup group;
  };
  std::vector<Keyed> groups;
  std::unordered_map<std::string, uint32_t> group_index;
  if (op.keys.empty()) {  // one group, also of no rows
    groups.push_back(Keyed{std::string(), 0, AggregateGroup::fresh(op)});
    group_index.emplace(std::string(), 0);
  }
  ValueCodes key_codes;
  std::vector<uint32_t> group_of_code;
  if (!keyed_by_id && !names->empty()) {
    std::vector<size_t> key_columns(names->size());
    for (size_t k = 0; k < key_columns.size(); ++k) key_columns[k] = k;
    key_codes = value_codes(keyed, key_columns);
    group_of_code.assign(key_codes.count, kNone);
  }
  std::vector<uint32_t> group_of(group_of_code.empty() ? keyed_ids.size() : 0, kNone);
  std::string text;
  auto group_for = [&](size_t row) -> AggregateGroup& {
    uint32_t& g = group_of_code.empty() ? group_of[row] : group_of_code[key_codes.code[row]];
    if (g != kNone) return groups[g].group;
    text.clear();
    if (!id_groups) {
      for (size_t k = 0; k < names->size(); ++k) {
        append_value_key(text, value_at(k, row));
        text += '|';
      }
      if (auto found = group_index.find(text); found != group_index.end()) {
        g = found->second;
        return groups[g].group;
      }
      group_index.emplace(text, static_cast<uint32_t>(groups.size()));
    }
    g = static_cast<uint32_t>(groups.size());
    groups.push_back(Keyed{text, row, AggregateGroup::fresh(op)});
    for (size_t k = 0; k < names->size(); ++k) groups.back().group.keys.push_back(value_at(k, row));
    return groups.back().group;
  };

  // Rows per node of the keyed end, then per group.
  std::vector<uint64_t> weight;
  if (degree_rows) {
    weight = std::move(*degree_rows);
  } else {
    weight.assign(keyed_ids.size(), 0);
    if (auto answer = each_row([&](size_t i, uint32_t target_row) { ++weight[by_source ? i : target_row]; })) {
      return std::move(*answer);
    }
  }
  for (size_t row = 0; row < keyed_ids.size(); ++row) {
    if (weight[row] == 0) continue;
    for (AggregateState& state : group_for(row).states) state.add_present_rows(weight[row]);
  }
  partners = {};

  std::sort(groups.begin(), groups.end(), [id_groups](const Keyed& a, const Keyed& b) {
    return id_groups ? a.row < b.row : a.text < b.text;
  });
  Rows out;
  out.reserve(groups.size());
  for (Keyed& keyed_group : groups) {
    auto row = keyed_group.group.finish(op);
    // The operators finish the groups in their own order: they report.
    if (!row.ok()) return std::nullopt;
    out.push_back(std::move(row).value());
  }
  return RowsResult(std::move(out));
}

}  // namespace velkor::query::walker
