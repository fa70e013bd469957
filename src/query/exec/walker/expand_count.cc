// The count of an Expand's rows without making them (expand_count): over a
// bare scan by the scanned ids alone, over a scan with tests by the
// adjacency blocks' keys, and from a seek's few sources by their degrees,
// the memtable weighed in, where storage can tell that is exact.
#include "query/exec/walker/expand_count.h"
#include "query/exec/walker/expansion.h"

namespace velkor::query::walker {

using namespace expand_detail;

namespace {

// Counts the rows `expansion` gives over the nodes of a bare scan without
// making them: no row or property of a scanned node is made, its id is all
// the count reads. When the adjacency blocks decide every node's
// relationships, nodes without any count nothing, and the blocks' keys
// stand for the scan (unless a row cap must see the scanned nodes).
std::optional<ExecError> count_over_scan(Walker& w, const plan::NodeScan& scan, const plan::Expand& op,
                                        Expansion& expansion, std::optional<uint64_t>& counted) {
  std::optional<std::string_view> label;
  if (scan.label) label = *scan.label;
  // A labelled scan's count of one step is its rows' degrees summed where
  // those decide it: the row-degrees side-car and the label index are read,
  // not the step's adjacency.
  if (scan.label && !current_row_cap() && op.types && op.types->size() == 1 &&
      op.direction != plan::Direction::kBoth && special_path_on("step_degrees")) {
    auto summed =
        tested_rows_step_count(w.snapshot(), *scan.label, {}, op.types->front(), op.direction, op.target_labels);
    if (summed) {
      if (!summed->ok()) return std::move(*summed).error();
      core::profile::record("walker::expand_count.degrees", 0);
      counted = summed->value();
      return std::nullopt;
    }
  }
  if (scan.label && !current_row_cap() && op.types && op.types->size() == 1 &&
      op.direction == plan::Direction::kBoth && special_path_on("step_degrees")) {
    auto summed = undirected_rows_step_count(w.snapshot(), *scan.label, op.types->front(), op.target_labels);
    if (summed) {
      if (!summed->ok()) return std::move(*summed).error();
      counted = summed->value();
      return std::nullopt;
    }
  }
  std::optional<uint64_t> scanned_nodes = storage::label_node_estimate(w.snapshot(), label);
  if (scanned_nodes && !current_row_cap()) {
    auto keys = expansion.keys_with_relationships(label, *scanned_nodes);
    if (!keys.ok()) return std::move(keys).error();
    if (keys.value()) return expansion.count_from(*keys.value());
  }
  auto scanned = w.snapshot().scan_label_rows(label);
  if (!scanned.ok()) return from_storage(scanned.error());
  const storage::NodeScanRows& rows = scanned.value();
  if (exceeds_row_cap(rows.nodes.size())) return ExecError::row_cap(*current_row_cap());
  std::vector<core::NodeId> sources;
  sources.reserve(rows.nodes.size());
  for (const storage::NodeScanRows::Ref& ref : rows.nodes) {
    sources.push_back(ref.record != nullptr ? ref.record->id : ref.columns->ids[ref.row]);
  }
  return expansion.count_from(sources);
}

// Counts a single-type step over a labelled scan under Filters (or with
// predicates of its own) that test only its nodes' plain properties: the
// tests run on the scan's columns, no row is made, and the passing
// sources' degrees are summed when the edge table decides them
// (step_degrees.h): by the selection of rows where the one node table's
// rows decide, else by the passing ids, the scan and the check of the
// step's partners then running at once. Else `expansion` counts the
// passing ids' rows. None for another shape, or when a row cap must see
// the scanned rows.
std::optional<core::Result<uint64_t, ExecError>> count_over_tested_scan(Walker& w, const plan::Expand& op,
                                                                        Expansion& expansion) {
  using Counted = core::Result<uint64_t, ExecError>;
  if (current_row_cap()) return std::nullopt;
  std::vector<const plan::Filter*> filters;
  const auto* scan = under_filters(*op.input, filters).as<plan::NodeScan>();
  if (scan == nullptr || !scan->label || scan->variable != op.source) return std::nullopt;
  if (filters.empty() && scan->predicates.empty()) return std::nullopt;
  std::optional<std::vector<storage::ColumnTest>> tests = column_tests(w, *scan, filters);
  if (!tests) return std::nullopt;
  if (auto stop = deadline_error()) return Counted(core::Err(std::move(*stop)));
  const bool one_type = op.types && op.types->size() == 1 && op.direction != plan::Direction::kBoth &&
                        special_path_on("step_degrees");
  if (one_type) {
    auto counted = tested_rows_step_count(w.snapshot(), *scan->label, *tests, op.types->front(), op.direction,
                                          op.target_labels);
    if (counted) {
      if (counted->ok()) {
        core::profile::record("walker::expand_count.column_tests", 0);
        core::profile::record("walker::expand_count.degrees", 0);
      }
      return counted;
    }
  }
  std::optional<storage::StorageResult<storage::ProjectedNodes>> scanned;
  std::optional<core::Result<std::optional<storage::PackedNodeDegrees>, ExecError>> degrees;
  storage::spread_reads(w.snapshot(), one_type ? 2 : 1, [&](size_t task) {
    if (task == 0) {
      scanned = storage::scan_label_projected(w.snapshot(), *scan->label, {}, nullptr, *tests);
    } else {
      degrees = step_degrees(w.snapshot(), op.types->front(), op.direction, op.target_labels);
    }
  });
  if (!scanned->ok()) return Counted(core::Err(from_storage(scanned->error())));
  const std::vector<core::NodeId>& sources = scanned->value().ids;
  core::profile::record("walker::expand_count.column_tests", 0);
  if (degrees) {
    if (!degrees->ok()) return Counted(core::Err(std::move(*degrees).error()));
    if (degrees->value()) {
      core::profile::record("walker::expand_count.degrees", 0);
      return Counted(degree_sum(w.snapshot(), *degrees->value(), sources));
    }
  }
  if (auto failed = expansion.count_from(sources)) return Counted(core::Err(std::move(*failed)));
  return Counted(expansion.counted());
}

// Counts a single-type step from the sources of given rows (a seek's few)
// by their degrees with the memtable weighed in
// (storage/read/seeded_step_count.h), so that a hub's thousands of
// partners are neither listed nor tested. None for another shape, a
// source that is no node (the expansion reports it), or when a row cap
// must see the rows.
std::optional<core::Result<uint64_t, ExecError>> count_from_seeded_degrees(Walker& w, const plan::Expand& op,
                                                                           const Rows& input) {
  using Counted = core::Result<uint64_t, ExecError>;
  if (current_row_cap() || !special_path_on("step_degrees")) return std::nullopt;
  if (!op.types || op.types->size() != 1 || op.direction == plan::Direction::kBoth || op.target_labels.size() > 1) {
    return std::nullopt;
  }
  std::vector<core::NodeId> sources;
  sources.reserve(input.size());
  for (const Row& row : input) {
    auto it = row.find(op.source);
    if (it == row.end()) return std::nullopt;
    if (it->second.is_null()) continue;  // matches nothing
    const auto* node = it->second.get_if<core::NodeValue>();
    if (node == nullptr) return std::nullopt;
    sources.push_back(node->id);
  }
  std::optional<std::string_view> label;
  if (!op.target_labels.empty()) label = op.target_labels.front();
  auto counted = storage::seeded_step_count(
      w.snapshot(), sources, op.types->front(),
      op.direction == plan::Direction::kOutgoing ? storage::EdgeDirection::kOut : storage::EdgeDirection::kIn, label);
  if (!counted.ok()) return Counted(core::Err(from_storage(counted.error())));
  if (!counted.value()) return std::nullopt;
  core::profile::record("walker::expand_count.seeded_degrees", 0);
  return Counted(*counted.value());
}

// The counted step and the relationships its uniqueness Filter keeps
// apart, read from the plan alone; none for another shape.
struct CountedStep {
  const plan::Expand* expand = nullptr;
  std::optional<std::vector<std::string>> apart;
};

std::optional<CountedStep> counted_step(const plan::Aggregate& op) {
  if (!op.keys.empty() || op.aggregates.size() != 1) return std::nullopt;
  const plan::AggregateEntry& entry = op.aggregates.front();
  if (entry.function != plan::AggregateFunction::kCount || entry.distinct) return std::nullopt;
  // The uniqueness Filter of the expansion's step is the expansion's own
  // test here.
  CountedStep step;
  const plan::LogicalPlan* below = op.input.get();
  if (const auto* filter_op = below->as<plan::Filter>()) {
    const auto* under = filter_op->input->as<plan::Expand>();
    if (under == nullptr) return std::nullopt;
    step.apart = kept_apart_from(*filter_op, *under);
    if (!step.apart) return std::nullopt;
    below = filter_op->input.get();
  }
  step.expand = below->as<plan::Expand>();
  if (step.expand == nullptr) return std::nullopt;
  const plan::Expand& expand_op = *step.expand;
  // Every row binds the source, the relationship and the target, never to
  // null.
  if (entry.argument) {
    const auto* variable = entry.argument->as<VariableExpr>();
    if (variable == nullptr) return std::nullopt;
    const std::string& name = variable->name.text;
    if (name != expand_op.source && name != expand_op.target && name != expand_op.rel_variable) {
      return std::nullopt;
    }
  }
  // One hop, each source's rows taken together (Expansion::takes_rows_together).
  const bool one_hop = !expand_op.range || (!expand_op.range->min_parameter && !expand_op.range->max_parameter &&
                                            expand_op.range->min == 1 && expand_op.range->max == 1);
  if (!one_hop || expand_op.optional || expand_op.shortest != plan::ShortestMode::kNone || expand_op.target_bound ||
      !expand_op.rel_properties.empty() || !expand_op.target_properties.empty()) {
    return std::nullopt;
  }
  return step;
}

}  // namespace

bool expand_count_fits(const plan::Aggregate& op) { return counted_step(op).has_value(); }

bool expand_count_left_to_pipeline(const plan::Aggregate& op) {
  std::optional<CountedStep> step = counted_step(op);
  if (!step) return false;
  std::vector<const plan::Filter*> filters;
  const plan::LogicalPlan& sources = under_filters(*step->expand->input, filters);
  if (sources.as<plan::Expand>() != nullptr) return true;
  const auto* scan = sources.as<plan::NodeScan>();
  return scan != nullptr && !scan->label;
}

std::optional<RowsResult> expand_count(Walker& w, const plan::Aggregate& op, const Row* outer) {
  std::optional<CountedStep> step = counted_step(op);
  if (!step) return std::nullopt;
  const plan::AggregateEntry& entry = op.aggregates.front();
  const plan::Expand* expand_op = step->expand;
  std::optional<std::vector<std::string>>& apart = step->apart;
  auto limits = resolve_range(expand_op->range, w.params());
  if (!limits.ok()) return std::nullopt;  // expand reports it
  Expansion expansion(w, *expand_op, limits.value());
  if (!expansion.takes_rows_together()) return std::nullopt;
  core::profile::ProfileSpan span("walker::expand_count");
  expansion.count_only();
  if (apart) expansion.keep_apart(std::move(*apart));
  std::optional<uint64_t> counted;  // when found without the expansion
  const auto* scan = expand_op->input->as<plan::NodeScan>();
  if (!apart && scan != nullptr && scan->predicates.empty() && scan->variable == expand_op->source) {
    if (auto failed = count_over_scan(w, *scan, *expand_op, expansion, counted)) {
      return RowsResult(core::Err(std::move(*failed)));
    }
  } else if (auto tested = apart ? std::nullopt : count_over_tested_scan(w, *expand_op, expansion)) {
    if (!tested->ok()) return RowsResult(core::Err(std::move(*tested).error()));
    counted = tested->value();
  } else {
    auto input = w.run(*expand_op->input, outer);
    if (!input.ok()) return RowsResult(core::Err(std::move(input).error()));
    if (auto seeded = apart ? std::nullopt : count_from_seeded_degrees(w, *expand_op, input.value())) {
      if (!seeded->ok()) return RowsResult(core::Err(std::move(*seeded).error()));
      counted = seeded->value();
    } else {
      auto rows = expansion.run_rows(std::move(input).value());
      if (!rows.ok()) return rows;
    }
  }
  Rows out(1);
  row_bind(out[0], entry.alias,
           core::RuntimeValue(static_cast<int64_t>(counted ? *counted : expansion.counted())));
  return RowsResult(std::move(out));
}

}  // namespace velkor::query::walker
