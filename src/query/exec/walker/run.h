// File: query/exec/walker/run.h
//
// Walker: the per-run state of the row executor and the dispatch over the
// plan's operator kinds. The operator families live one per file
// (scan.cc, expand.cc, row_ops.cc, aggregate.cc, sort.cc, join.cc,
// apply.cc, procedures.cc); each is a function of the Walker, the plan node
// and the rows it was given. Internal to the executor.
//
// Thread safety: one Walker per run, used by one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "query/exec/batch/fused_operators.h"
#include "query/exec/expr_eval.h"
#include "query/exec/paging.h"
#include "query/exec/stop_poll.h"
#include "query/exec/value_bytes.h"
#include "query/exec/walker/live_variables.h"
#include "query/exec/walker/plan_facts.h"
#include "query/exec/walker/walker.h"
#include "query/optimize/passes.h"
#include "storage/read/snapshot.h"
#include "storage/read/typed_scan_columns.h"

namespace velkor::query::walker {

class Walker;
class BoundLinks;
struct ClosingCount;
struct CycleCountPlan;
struct CliqueCountPlan;

// The evaluator's hook: runs pattern predicates, EXISTS subqueries and
// pattern comprehensions that lowering left inside expressions, each as a
// subplan lowered once per run (subquery_hook.cc).
class SubqueryRunner final : public SubqueryHook {
 public:
  explicit SubqueryRunner(Walker& walker) : walker_(walker) {}
  EvalResult exists_pattern(const Expr& expr, const ExistsPatternExpr& pattern, const Row& row,
                            EvalContext& ctx) override;
  EvalResult exists_subquery(const Expr& expr, const ExistsSubqueryExpr& subquery, const Row& row,
                             EvalContext& ctx) override;
  EvalResult pattern_comprehension(const Expr& expr, const PatternComprehensionExpr& comprehension,
                                   const Row& row, EvalContext& ctx) override;

 private:
  core::Result<const plan::LogicalPlan*, EvalError> plan_for(const Expr& expr, const Row& row);
  EvalResult matches(const Expr& expr, const Row& row);

  Walker& walker_;
  std::map<std::pair<const Expr*, std::string>, plan::LogicalPlan> plans_;
};

class Walker {
 public:
  Walker(const storage::Snapshot& snapshot, const Params& params, const plan::NameSet& used_variables);
  Walker(const Walker&) = delete;
  Walker& operator=(const Walker&) = delete;
  ~Walker();

  // One operator call: the deadline test, the operator's work, then the
  // row-cap and memory tests of its result. `outer` is the row a subplan
  // runs for (null at the root).
  RowsResult run(const plan::LogicalPlan& node, const Row* outer);
  // The limit-pushdown form: leaves that generate rows stop once `budget`
  // rows exist (the result may still hold more; the caller pages).
  RowsResult run_with_budget(const plan::LogicalPlan& node, const Row* outer, uint64_t budget);

  const storage::Snapshot& snapshot() const { return snapshot_; }
  const Params& params() const { return params_; }
  const plan::NameSet& used_variables() const { return used_; }
  // The variables whose values (not only their presence) the plan reads
  // (plan_value_used_variables); null when the run did not say, and then
  // every partner node is read whole.
  const plan::NameSet* value_used_variables() const { return value_used_.get(); }
  void set_value_used_variables(std::shared_ptr<const plan::NameSet> names) { value_used_ = std::move(names); }
  // Which properties of each variable the plan reads
  // (collect_required_properties); null when the run did not say, and then
  // every node is read whole.
  const passes::RequiredProperties* required_properties() const {
    return required_.get();
  }
  void set_required_properties(std::shared_ptr<const passes::RequiredProperties> map) { required_ = std::move(map); }
  // The names the rows of `node` must keep for the operators above it;
  // null: every binding (also when the run did not say).
  const plan::NameSet* kept_after(const plan::LogicalPlan& node) const { return live_ ? live_->after(node) : nullptr; }
  void set_live_variables(std::shared_ptr<const LiveVariables> live) { live_ = std::move(live); }
  // The physical plan whose choices the run follows (set_plan_facts sets
  // it with the rest).
  void set_physical(std::shared_ptr<const batch::PhysicalPlan> physical) { physical_ = std::move(physical); }
  // The three above at once, as plan_facts worked them out.
  void set_plan_facts(const std::shared_ptr<const PlanFacts>& facts);
  // Drops from `rows` (given by `node`) what no operator above reads,
  // before an operator copies them.
  void drop_dead(const plan::LogicalPlan& node, Rows& rows) const {
    if (const plan::NameSet* kept = kept_after(node)) drop_dead_bindings(rows, *kept);
  }
  // Adds what a subplan made during the run (a pattern left inside an
  // expression) reads, so that its operators load the values it tests.
  void widen_used_variables(const plan::LogicalPlan& subplan);
  EvalContext& eval() { return eval_; }
  // The rows of the operator `op` (the payload of a plan node: an
  // Aggregate, a TopN, a DISTINCT Project) when the physical plan runs it
  // on column batches; none when it runs on rows. The special paths that
  // answer an operator come first; this takes the place of its general
  // row operator.
  std::optional<RowsResult> run_batch(const void* op);
  // Whether the physical plan runs `op` on column batches with an Expand
  // in its pipeline, one-hop or counting walks (which then takes the place
  // of the streamed rows).
  bool batch_expands(const void* op) const;
  // Whether the pipeline of `op` runs ahead of the special paths
  // (batch::Pipeline::runs_first).
  bool batch_first(const void* op) const;
  // Whether the physical plan chose the fused operator `kind` for `op`
  // (fused_operators.h; never without a physical plan).
  bool fuses(const void* op, batch::FusedOperator kind) const;
  // The ClosingCount the physical plan chose for the Aggregate `op`
  // (closing_count.h), or null.
  const ClosingCount* closing_count_for(const void* op) const;
  // The CycleCount chosen for the Aggregate `op`, and the CliqueCount for
  // the MultiwayJoin `op` (cycle_count_plan.h), or null.
  const CycleCountPlan* cycle_count_for(const void* op) const;
  const CliqueCountPlan* clique_count_for(const void* op) const;

  // Every edge type the snapshot knows, computed once per run.
  const std::vector<std::string>& all_edge_types();
  // The side-car columns the run's reads at rows decoded, kept for its
  // later reads of the same columns (freed with the run).
  storage::TypedColumnMemo& typed_columns() { return typed_columns_; }
  // The lookups of relationships between bound nodes (expand_into.h), kept
  // for the run so that a subplan run per outer row reuses their blocks
  // and lists.
  BoundLinks& bound_links();

 private:
  RowsResult dispatch(const plan::LogicalPlan& node, const Row* outer);

  const storage::Snapshot& snapshot_;
  const Params& params_;
  plan::NameSet used_;
  // Shared with the plan's cached facts; a subplan widening them copies
  // them first.
  std::shared_ptr<const plan::NameSet> value_used_;
  std::shared_ptr<const passes::RequiredProperties> required_;
  std::shared_ptr<const LiveVariables> live_;
  std::shared_ptr<const batch::PhysicalPlan> physical_;
  SubqueryRunner subqueries_;
  EvalContext eval_;
  std::optional<std::vector<std::string>> edge_types_;
  storage::TypedColumnMemo typed_columns_;
  std::unique_ptr<BoundLinks> bound_links_;
  // A node scan reads nothing of a subplan's outer row: its rows, when
  // few, are kept for the run's later outer rows (a subplan runs once per
  // outer row, and a small label of a large table costs a pass over the
  // table each time).
  std::map<const plan::NodeScan*, Rows> subplan_scans_;
};

// --- Shared by the operator families ------------------------------------------

// A storage error as the executor reports it: the read deadline becomes
// Timeout, everything else the Storage case.
ExecError from_storage(storage::StorageError error);

// The deadline and cancellation test: Timeout, or Runtime "statement
// cancelled".
std::optional<ExecError> deadline_error();

// Refuses `rows` when they exceed the row cap or the memory guard;
// `what` names the operator in the memory message.
std::optional<ExecError> result_limits_error(const Rows& rows, std::string_view what);

// The estimated bytes that `count` rows like `sample` hold.
uint64_t estimate_rows_bytes(const Rows& rows);
uint64_t estimate_row_bytes(const Row& row);
// The bytes of rows a streamed operator hands on at a time: a sixteenth of
// the memory guard in force, within [2 MiB, 32 MiB]. Large batches cost
// least per row (partners read together, few large blocks freed), but past
// tens of thousands of rows nothing more is saved, while a step of many
// partners per row holds its whole batch (and the rows' maps take about
// twice their estimate) before the operators above thin it out.
uint64_t stream_batch_bytes();
// Rows like `row` in a batch of stream_batch_bytes(), at least 64 and at
// most `most`.
size_t stream_batch_rows(const Row& row, size_t most);
std::optional<ExecError> memory_error(uint64_t estimated_bytes, std::string_view what);

// A stored node as a Node value.
core::NodeValue node_value(storage::NodeRecord record);
core::RuntimeValue runtime_from_property(const core::PropertyValue& value);
core::RuntimeMap runtime_properties(const core::PropertyMap& properties);

// The node with `id` whatever its labels, or nothing.
core::Result<std::optional<core::NodeValue>, ExecError> lookup_node_by_id(const storage::Snapshot& snapshot,
                                                                          const core::NodeId& id);

// --- Operator families --------------------------------------------------------

RowsResult node_scan(Walker& w, const plan::NodeScan& scan, std::optional<uint64_t> budget);
// Takes a few thousand rows at a time (leaving `rows` empty); a failure it
// returns ends the run.
using RowSink = std::function<std::optional<ExecError>(Rows& rows)>;

// The rows node_scan gives without a budget, handed to `sink` in order,
// batch_rows(first row of the batch) of them at a time; none when the scan
// is read whole only (then node_scan gives its rows). A failure the sink
// returns ends the scan and is returned.
std::optional<std::optional<ExecError>> node_scan_streamed(Walker& w, const plan::NodeScan& scan,
                                                          const std::function<size_t(const Row&)>& batch_rows,
                                                          const RowSink& sink);
RowsResult node_by_id(Walker& w, const plan::NodeById& op, Rows input);
RowsResult node_by_property_value(Walker& w, const plan::NodeByPropertyValue& op, Rows input);
RowsResult edge_type_count(Walker& w, const plan::EdgeTypeCount& op);

// The rows of Expand and OptionalExpand; a shortest-path Expand
// (plan::searches_shortest) runs as the shortest-path search
// (shortest_path.h), whatever the caller.
RowsResult expand(Walker& w, const plan::Expand& op, Rows input, std::optional<uint64_t> budget);
// The expansion's walks, level by level, for the rows the shortest-path
// search leaves to them (see shortest_path.h) and every other expansion.
RowsResult expand_walks(Walker& w, const plan::Expand& op, Rows input, std::optional<uint64_t> budget);
// expand() whose rows go to `above` next: where `above` closes a cycle
// (closes_cycle), partners that cannot close it make no row.
RowsResult expand_closing(Walker& w, const plan::Expand& op, Rows input, const plan::Expand& above);
// The partners of a one-hop expansion's sources, one per relationship:
// source i's at [starts[i], starts[i + 1]) of `partner`, each an index into
// `distinct`, whether or not storage holds it (partners_ending_rows tells).
struct ExpansionPartners {
  std::vector<uint64_t> starts;
  std::vector<uint32_t> partner;
  // Every partner of the relationships once, ascending; it may hold more
  // ids (every partner of a whole adjacency block).
  std::vector<core::NodeId> distinct;
};
// None when `op` does not take rows together (expand_streams).
std::optional<core::Result<ExpansionPartners, ExecError>> expansion_partners(Walker& w, const plan::Expand& op,
                                                                             std::span<const core::NodeId> sources);
// Whether each of `ascending` (distinct partner ids of `op`) ends a row:
// held by storage, with the target's labels.
core::Result<std::vector<bool>, ExecError> partners_ending_rows(Walker& w, const plan::Expand& op,
                                                               const std::vector<core::NodeId>& ascending);
// Whether expand_streamed takes `op`: one hop, each input row's rows
// independent of the others'.
bool expand_streams(Walker& w, const plan::Expand& op);
// The rows expand() gives for `input`, in the same order, handed to `sink`
// as they are made instead of returned; with `apart`, only those whose
// relationship none of the input row's bindings of `apart` holds.
// REQUIRES: expand_streams(w, op).
std::optional<ExecError> expand_streamed(Walker& w, const plan::Expand& op, Rows input, const RowSink& sink,
                                         const std::vector<std::string>* apart = nullptr);
// An expansion fed its input rows a batch at a time (by a pipeline,
// pipeline.h): each batch's rows, in the order expand() gives them, go to
// the sink a few thousand at a time. What the expansion learns of the
// storage (which adjacency blocks to read whole) lasts from one batch to
// the next. With `apart`, as expand_streamed.
class ExpandStream {
 public:
  // `filter_above`: the predicate of a Filter the stream's rows go to
  // next, whose tests of the target alone the expansion may make first.
  // `expand_above`: the Expand the rows go to next, whose closing of a
  // cycle (closes_cycle) the expansion may apply first.
  static core::Result<std::unique_ptr<ExpandStream>, ExecError> open(Walker& w, const plan::Expand& op,
                                                                     const std::vector<std::string>* apart,
                                                                     const Expr* filter_above = nullptr,
                                                                     const plan::Expand* expand_above = nullptr);
  ~ExpandStream();
  ExpandStream(const ExpandStream&) = delete;
  ExpandStream& operator=(const ExpandStream&) = delete;

  std::optional<ExecError> push(Rows input, const RowSink& sink);
  // The rows go to operators that give the same answer whatever each
  // row's repeats and read no walk's relationships: a variable-length
  // walk then makes one row per distinct end.
  void keep_distinct_ends();
  // Whether the stream tests its partners for the Filter above it (the
  // `filter_above` of open), so that rows failing it are never made.
  bool tests_partners() const;

 private:
  ExpandStream();
  struct State;
  std::unique_ptr<State> state_;
};
// When `filter` (directly above `op`) tests only that `op`'s relationship
// is none that the input rows bind (relationship uniqueness within a MATCH
// clause): the names of those bindings, which the expansion then skips
// itself. Nothing for any other Filter.
std::optional<std::vector<std::string>> kept_apart_from(const plan::Filter& filter, const plan::Expand& op);

RowsResult filter(Walker& w, const plan::Filter& op, Rows input);
// The plan under the Filters stacked on `top` (`top` itself when there are
// none), with those Filters appended to `filters`, the highest first.
const plan::LogicalPlan& under_filters(const plan::LogicalPlan& top, std::vector<const plan::Filter*>& filters);
RowsResult project(Walker& w, const std::vector<plan::ProjectItem>& items, bool columns_only, Rows input);
// `kept`: the names the rows made must keep beside the alias (null: all).
RowsResult unwind(Walker& w, const plan::Unwind& op, Rows input, const plan::NameSet* kept);

RowsResult aggregate(Walker& w, const plan::Aggregate& op, Rows input);
// The one row of an Aggregate without keys whose every entry counts the
// same rows: each entry's alias bound to `count`.
Rows count_row(const plan::Aggregate& op, uint64_t count);
// Aggregate over a labelled NodeScan, answered from property columns when
// every key and argument reads plain properties of the scanned node; none
// when the plan has another shape (scan_aggregate.cc). The physical plan
// chooses it (ScanAggregate) where scan_aggregate_fits.
bool scan_aggregate_fits(const plan::Aggregate& op);
std::optional<RowsResult> scan_aggregate(Walker& w, const plan::Aggregate& op);
// count(*), or the count of the source, relationship or target, over a
// one-hop Expand: the rows expand would give, counted without being made
// (from a scan filtered on its columns, the passing ids' degrees summed
// where one edge table decides them, step_degrees.h); none for other
// shapes (expand.cc).
// The physical plan chooses it (ExpandCount) where expand_count_fits.
bool expand_count_fits(const plan::Aggregate& op);
std::optional<RowsResult> expand_count(Walker& w, const plan::Aggregate& op, const Row* outer);
// Counts of the rows of a one-hop Expand from a NodeScan, grouped by plain
// properties or the id of one end, under Filters reading plain properties
// of both: answered from the ends' property columns without a row per
// relationship; none for other shapes and after a failure, which the
// operators then report (expand_group_count.cc).
// The physical plan chooses it (ExpandGroupCount) where
// expand_group_count_fits.
bool expand_group_count_fits(const plan::Aggregate& op);
std::optional<RowsResult> expand_group_count(Walker& w, const plan::Aggregate& op);
// What expand_group_count reads, which the physical plan weighs against
// the pipeline: with `reads_target`, the values of every node of the
// target's label (of every node without one) in one pass, whatever the
// number of relationships listed; with `degrees_may_decide` the rows may
// be counted from per-node degrees without listing one; the properties
// the Filters read of each end, whose Filter results are kept per
// combination of their values. None for another shape.
struct GroupCountReads {
  std::optional<std::string> source_label, target_label;
  bool reads_target = false;
  bool degrees_may_decide = false;
  std::vector<std::string> source_filter, target_filter;
};
std::optional<GroupCountReads> expand_group_count_reads(const plan::Aggregate& op);
// count(*), or the count of an end or of the relationship, over a one-hop
// Expand from a NodeScan under Filters that compare one plain property of
// the source with one of the target, besides tests of either end against
// constants, perhaps grouped by one plain property of the source: counted
// over the step laid out by the node table's rows and the ends' typed
// columns, without a row; none for other shapes and where
// that layout or those columns do not serve (step_comparison_count.cc).
// The physical plan chooses it (StepComparisonCount) where
// step_comparison_count_fits.
bool step_comparison_count_fits(const plan::Aggregate& op);
std::optional<RowsResult> step_comparison_count(Walker& w, const plan::Aggregate& op);

RowsResult sort_rows(Walker& w, const std::vector<plan::SortItem>& items, Rows input);
// The rows that a stable sort of `input` by `items` puts at positions SKIP
// onwards, at most LIMIT of them (kNoRowLimit: all).
RowsResult sort_and_page(Walker& w, const std::vector<plan::SortItem>& items, Rows input, uint64_t skip,
                         uint64_t limit);
Rows distinct_rows(Rows input);
// Whether two rows bind the same names to identical values.
bool rows_identical(const Row& a, const Row& b);
core::Result<uint64_t, ExecError> eval_skip_limit(const plan::Operand& operand, const Params& params,
                                                  const char* clause);
RowsResult top_n(Walker& w, const plan::TopN& op, const Row* outer);
// TopN keeping at most a few rows of a labelled NodeScan ordered by plain
// properties of the node, answered from property columns; none when the
// plan has another shape or it keeps more rows (scan_top_n.cc). The
// physical plan chooses it (ScanTopN) where scan_top_n_fits.
bool scan_top_n_fits(const plan::TopN& op);
std::optional<RowsResult> scan_top_n(Walker& w, const plan::TopN& op, uint64_t skip, uint64_t limit);

RowsResult cross_product(Walker& w, Rows left, Rows right);
RowsResult hash_join(Walker& w, const plan::HashJoin& op, Rows left, Rows right);
RowsResult hash_semi_join(Walker& w, const plan::HashSemiJoin& op, Rows left, Rows right);
// The semi join whose build side is `step` from a label scan's nodes
// (plan::semi_join_partner_step): each probe row's node is tested for a
// partner of the step ending it, all at once, and the build side never runs.
RowsResult semi_join_by_partners(Walker& w, const plan::HashSemiJoin& op, const plan::Expand& step, Rows left);
// Binds every binding of `from` into `into` (from's value wins).
void merge_row(Row& into, const Row& from);
// The key list of one row as one text (each key's text prefixed by its
// length, so no two lists share a text); nothing when a key is null.
// `build_side` picks each pair's build expression, else its probe one.
core::Result<std::optional<std::string>, ExecError> join_key_text(Walker& w, const std::vector<plan::JoinKey>& keys,
                                                                  const Row& row, bool build_side);
// Whether the optional residual predicate holds on `merged` (absent: true).
core::Result<bool, ExecError> residual_holds(Walker& w, const std::optional<Expr>& residual, const Row& merged);
// a * b, saturating at the largest uint64_t.
uint64_t saturating_product(uint64_t a, uint64_t b);

RowsResult argument(const plan::Argument& op, const Row* outer);
RowsResult semi_apply(Walker& w, const plan::SemiApply& op, Rows input);
RowsResult apply(Walker& w, const plan::Apply& op, Rows input);
RowsResult pattern_list(Walker& w, const plan::PatternList& op, Rows input);

RowsResult vector_search(Walker& w, const plan::VectorSearch& op);
RowsResult call_procedure(Walker& w, const plan::CallProcedure& op);

}  // namespace velkor::query::walker
