// Expand and OptionalExpand: from a bound source node along relationships,
// one hop or a range of hops, breadth-first by hop count. A variable-length
// walk uses each relationship at most once (nodes may repeat), as Cypher's
// pattern matching asks; an unbounded range on a graph with cycles would
// otherwise revisit every cycle up to the hop cap and grow exponentially.
//
// Every partner node is read from storage (or, for a target bound by its id
// alone, tested present), so a walk never yields, nor passes through, a node
// that storage does not hold. A level's partners are read together, in id
// order; without relationship properties only partner ids are followed. The deadline, the
// cancellation flag and the memory guard are tested inside the frontier
// loop, so one input row with a huge walk space cannot run unchecked.
//
// A one-hop expansion whose rows depend on nothing but their input row
// takes many input rows as one level: their partners are read together,
// and a level of many sources reads the edge tables' adjacency block whole
// rather than each node's edges. A count of such an expansion's rows makes
// none of them; from a seek's few sources over one type it sums their
// degrees, the memtable weighed in, where storage can tell that is exact.
#include "query/exec/walker/expansion.h"

namespace velkor::query::walker {

using namespace expand_detail;


RowsResult expand(Walker& w, const plan::Expand& op, Rows input, std::optional<uint64_t> budget) {
  core::profile::ProfileSpan span("walker::execute_expand");
  VELKOR_ASSIGN_OR_RETURN(Resolved limits, resolve_range(op.range, w.params()));
  Expansion expansion(w, op, limits);
  // Under a budget rows are expanded one at a time, so as to stop early.
  if (!budget && expansion.takes_rows_together()) return expansion.run_rows(std::move(input));
  Rows out;
  for (const Row& row : input) {
    if (auto stop = deadline_error()) return core::Err(std::move(*stop));
    if (exceeds_row_cap(out.size())) return core::Err(ExecError::row_cap(*current_row_cap()));
    if (budget && out.size() >= *budget) break;
    if (auto failed = expansion.run_row(row, out)) return core::Err(std::move(*failed));
  }
  return out;
}

RowsResult expand_closing(Walker& w, const plan::Expand& op, Rows input, const plan::Expand& above) {
  core::profile::ProfileSpan span("walker::execute_expand");
  VELKOR_ASSIGN_OR_RETURN(Resolved limits, resolve_range(op.range, w.params()));
  Expansion expansion(w, op, limits);
  if (!closing_cycles_on() || !expansion.takes_rows_together()) return expand(w, op, std::move(input), std::nullopt);
  expansion.close_at(above);
  return expansion.run_rows(std::move(input));
}

std::optional<core::Result<ExpansionPartners, ExecError>> expansion_partners(Walker& w, const plan::Expand& op,
                                                                             std::span<const core::NodeId> sources) {
  auto limits = resolve_range(op.range, w.params());
  if (!limits.ok()) return std::nullopt;  // expand reports it
  Expansion expansion(w, op, limits.value());
  if (!expansion.takes_rows_together()) return std::nullopt;
  expansion.count_only();
  ExpansionPartners out;
  if (auto failed = expansion.partners_of(sources, out)) return core::Result<ExpansionPartners, ExecError>(core::Err(std::move(*failed)));
  return core::Result<ExpansionPartners, ExecError>(std::move(out));
}

core::Result<std::vector<bool>, ExecError> partners_ending_rows(Walker& w, const plan::Expand& op,
                                                               const std::vector<core::NodeId>& ascending) {
  VELKOR_ASSIGN_OR_RETURN(Resolved limits, resolve_range(op.range, w.params()));
  Expansion expansion(w, op, limits);
  expansion.count_only();
  return expansion.partners_ending_rows(ascending);
}

bool expand_streams(Walker& w, const plan::Expand& op) {
  auto limits = resolve_range(op.range, w.params());
  return limits.ok() && Expansion(w, op, limits.value()).takes_rows_together();
}

std::optional<ExecError> expand_streamed(Walker& w, const plan::Expand& op, Rows input, const RowSink& sink,
                                         const std::vector<std::string>* apart) {
  core::profile::ProfileSpan span("walker::execute_expand");
  auto limits = resolve_range(op.range, w.params());
  if (!limits.ok()) return std::move(limits).error();
  Expansion expansion(w, op, limits.value());
  if (apart != nullptr) expansion.keep_apart(*apart);
  expansion.stream_to(&sink);
  auto rows = expansion.run_rows(std::move(input));
  if (!rows.ok()) return std::move(rows).error();
  return std::nullopt;
}

struct ExpandStream::State {
  Expansion expansion;
  bool together;
  bool shortest;
  Walker* w = nullptr;
  const plan::Expand* op = nullptr;
};

core::Result<std::unique_ptr<ExpandStream>, ExecError> ExpandStream::open(Walker& w, const plan::Expand& op,
                                                                          const std::vector<std::string>* apart,
                                                                          const Expr* filter_above,
                                                                          const plan::Expand* expand_above) {
  VELKOR_ASSIGN_OR_RETURN(Resolved limits, resolve_range(op.range, w.params()));
  std::unique_ptr<ExpandStream> stream(new ExpandStream());
  stream->state_ = std::make_unique<State>(State{Expansion(w, op, limits), false, false, &w, &op});
  State& state = *stream->state_;
  state.together = state.expansion.takes_rows_together();
  state.shortest = op.shortest != plan::ShortestMode::kNone;
  if (apart != nullptr) state.expansion.keep_apart(*apart);
  if (filter_above != nullptr && state.together) state.expansion.test_partners(*filter_above);
  if (filter_above != nullptr && !state.together) state.expansion.test_ends(*filter_above);
  if (expand_above != nullptr && closing_cycles_on()) state.expansion.close_at(*expand_above);
  return stream;
}

ExpandStream::ExpandStream() = default;
void ExpandStream::keep_distinct_ends() { state_->expansion.keep_distinct_ends(); }
bool ExpandStream::tests_partners() const { return state_->together && state_->expansion.tests_partners(); }
ExpandStream::~ExpandStream() = default;

std::optional<ExecError> ExpandStream::push(Rows input, const RowSink& sink) {
  if (auto searched = shortest_paths_to(*state_->w, *state_->op, input, sink)) return std::move(*searched);
  core::profile::ProfileSpan span("walker::execute_expand");
  Expansion& expansion = state_->expansion;
  const size_t sources = input.size();
  if (state_->together) {
    expansion.stream_to(&sink);
    auto rows = expansion.run_rows(std::move(input));
    expansion.sources_before_ += sources;
    expansion.stream_to(nullptr);
    if (!rows.ok()) return std::move(rows).error();
    return std::nullopt;
  }
  // Row by row, as expand() goes; a shortest search trims what one row
  // made, so its rows are handed on only once the row is done.
  if (!state_->shortest) expansion.stream_to(&sink);
  Rows out;
  std::optional<ExecError> failed;
  for (const Row& row : input) {
    if (auto stop = deadline_error()) {
      failed = std::move(*stop);
      break;
    }
    if ((failed = expansion.run_row(row, out))) break;
    if (!out.empty() && out.size() >= stream_batch_rows(out.front(), kStreamRows)) {
      if ((failed = state_->shortest ? sink(out) : expansion.flush(out))) break;
      out.clear();
    }
  }
  if (!failed && !out.empty()) failed = state_->shortest ? sink(out) : expansion.flush(out);
  expansion.stream_to(nullptr);
  expansion.sources_before_ += sources;
  return failed;
}

namespace {

// Counts the rows `expansion` gives over the nodes of a bare scan without
// making them: no row or property of a scanned node is made, its id is all
// the count reads. When the adjacency blocks decide every node's
// relationships, nodes without any count nothing, and the blocks' keys
// stand for the scan (unless a row cap must see the scanned nodes).
std::optional<ExecError> count_over_scan(Walker& w, const plan::NodeScan& scan, Expansion& expansion) {
  std::optional<std::string_view> label;
  if (scan.label) label = *scan.label;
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

}  // namespace

std::optional<std::vector<std::string>> kept_apart_from(const plan::Filter& filter, const plan::Expand& op) {
  const auto* call = filter.predicate.as<FunctionCallExpr>();
  if (call == nullptr || call->name.size() != 1 || call->name.front().text != "__distinct_relationships" ||
      call->args.size() < 2 || !op.rel_variable || op.range) {
    return std::nullopt;
  }
  std::vector<std::string> names;
  for (const Expr& arg : call->args) {
    const auto* variable = arg.as<VariableExpr>();
    if (variable == nullptr) return std::nullopt;
    names.push_back(variable->name.text);
  }
  if (names.front() != *op.rel_variable) return std::nullopt;
  names.erase(names.begin());
  for (const std::string& name : names) {
    if (name == op.source || name == op.target || name == *op.rel_variable) return std::nullopt;
  }
  return names;
}

std::optional<RowsResult> expand_count(Walker& w, const plan::Aggregate& op, const Row* outer) {
  if (!special_path_on("expand_count")) return std::nullopt;
  if (!op.keys.empty() || op.aggregates.size() != 1) return std::nullopt;
  const plan::AggregateEntry& entry = op.aggregates.front();
  if (entry.function != plan::AggregateFunction::kCount || entry.distinct) return std::nullopt;
  // The uniqueness Filter of the expansion's step is the expansion's own
  // test here.
  const plan::LogicalPlan* below = op.input.get();
  std::optional<std::vector<std::string>> apart;
  if (const auto* filter_op = below->as<plan::Filter>()) {
    const auto* under = filter_op->input->as<plan::Expand>();
    if (under == nullptr) return std::nullopt;
    apart = kept_apart_from(*filter_op, *under);
    if (!apart) return std::nullopt;
    below = filter_op->input.get();
  }
  const auto* expand_op = below->as<plan::Expand>();
  if (expand_op == nullptr) return std::nullopt;
  // Every row binds the source, the relationship and the target, never to
  // null.
  if (entry.argument) {
    const auto* variable = entry.argument->as<VariableExpr>();
    if (variable == nullptr) return std::nullopt;
    const std::string& name = variable->name.text;
    if (name != expand_op->source && name != expand_op->target && name != expand_op->rel_variable) {
      return std::nullopt;
    }
  }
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
    if (auto failed = count_over_scan(w, *scan, expansion)) return RowsResult(core::Err(std::move(*failed)));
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
