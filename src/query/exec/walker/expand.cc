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
#include "query/plan/plan_utils.h"

namespace velkor::query::walker {

using namespace expand_detail;

RowsResult expand(Walker& w, const plan::Expand& op, Rows input, std::optional<uint64_t> budget) {
  if (plan::searches_shortest(op)) return shortest_paths(w, op, input);
  return expand_walks(w, op, std::move(input), budget);
}

RowsResult expand_walks(Walker& w, const plan::Expand& op, Rows input, std::optional<uint64_t> budget) {
  core::profile::ProfileSpan span("walker::execute_expand");
  VELKOR_ASSIGN_OR_RETURN(Resolved limits, resolve_range(op.range, w.params()));
  Expansion expansion(w, op, limits);
  // Under a budget rows are expanded one at a time, so as to stop early.
  if (!budget && expansion.runs_rows_together()) return expansion.run_rows(std::move(input));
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
  state.together = state.expansion.runs_rows_together();
  state.shortest = plan::searches_shortest(op);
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
  if (state_->shortest) return shortest_paths_to(*state_->w, *state_->op, input, sink);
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
  // Row by row, as expand() goes.
  expansion.stream_to(&sink);
  Rows out;
  std::optional<ExecError> failed;
  for (const Row& row : input) {
    if (auto stop = deadline_error()) {
      failed = std::move(*stop);
      break;
    }
    if ((failed = expansion.run_row(row, out))) break;
    if (!out.empty() && out.size() >= stream_batch_rows(out.front(), kStreamRows)) {
      if ((failed = expansion.flush(out))) break;
      out.clear();
    }
  }
  if (!failed && !out.empty()) failed = expansion.flush(out);
  expansion.stream_to(nullptr);
  expansion.sources_before_ += sources;
  return failed;
}

std::optional<std::vector<std::string>> kept_apart_from(const plan::Filter& filter, const plan::Expand& op) {
  if (!op.rel_variable || op.range) return std::nullopt;
  std::optional<std::vector<std::string>> found = plan::distinct_relationship_names(filter.predicate);
  if (!found || found->size() < 2 || found->front() != *op.rel_variable) return std::nullopt;
  std::vector<std::string> names = std::move(*found);
  names.erase(names.begin());
  for (const std::string& name : names) {
    if (name == op.source || name == op.target || name == *op.rel_variable) return std::nullopt;
  }
  return names;
}


}  // namespace velkor::query::walker
