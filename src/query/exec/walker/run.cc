/*
 * Executes a read plan by walking its operator tree and returning each operator's rows to the one
 * above. execute sets up the memory account and a Walker, attaches the plan's facts, and first
 * tries the paths that stream or fuse the root; otherwise Walker::run descends through dispatch,
 * which runs an operator's inputs and then the operator. A specialised path answers with an
 * optional: nullopt means that it does not apply and the next one is tried, while an error ends
 * the statement. The facts must be attached before anything runs, since the choice of fused
 * operators and batches is read from them. Helpers at the end estimate row sizes, enforce limits
 * and convert stored values.
 */
#include "query/exec/walker/run.h"

#include <algorithm>
#include <utility>

#include "core/profile.h"
#include "query/exec/limits.h"
#include "query/exec/limits_held.h"
#include "query/exec/stop_poll.h"
#include "query/exec/factor/multiway_join.h"
#include "query/exec/batch/pipeline.h"
#include "query/exec/walker/column_filtered_scan.h"
#include "query/exec/factor/closing_count.h"
#include "query/exec/walker/cycle_count.h"
#include "query/exec/walker/expand_into.h"
#include "query/exec/walker/expand_projection.h"
#include "query/exec/walker/path_count.h"
#include "query/exec/walker/pipeline.h"

namespace velkor::query::walker {

using plan::LogicalPlan;
using plan::PlanKind;

// `used_` is the walker's own set, which widen_used_variables may extend without touching the
// caller's. The evaluator gets a pointer to `subqueries_`, which in turn refers to this walker, so
// that an expression can run a subplan.
Walker::Walker(const storage::Snapshot& snapshot, const Params& params, const plan::NameSet& used_variables)
    : snapshot_(snapshot), params_(params), used_(used_variables), subqueries_(*this), eval_(params, {}, &subqueries_) {}

Walker::~Walker() = default;

// Built on first use, so a statement that never asks for it pays nothing. Later calls share the
// same object, which lives as long as the walker.
BoundLinks& Walker::bound_links() {
  if (!bound_links_) bound_links_ = std::make_unique<BoundLinks>(snapshot_);
  return *bound_links_;
}

// The names are read from the snapshot once and kept, so the reference returned stays good for
// later calls.
const std::vector<std::string>& Walker::all_edge_types() {
  if (!edge_types_) edge_types_ = snapshot_.edge_type_names();
  return *edge_types_;
}

// Stops are checked before the work and limits after it. As dispatch runs inputs through this
// method too, a large intermediate result is refused at the operator that made it, under that
// operator's name.
RowsResult Walker::run(const LogicalPlan& node, const Row* outer) {
  if (auto stop = deadline_error()) return core::Err(std::move(*stop));
  RowsResult rows = dispatch(node, outer);
  if (!rows.ok()) return rows;
  if (auto refused = result_limits_error(rows.value(), plan::operator_name(node))) return core::Err(std::move(*refused));
  return rows;
}

// Hands a row budget down to the operator that can use it. A scan or an expansion takes it
// directly, and a plain projection passes it on because it makes one row from each input row. Any
// other operator runs in full.
RowsResult Walker::run_with_budget(const LogicalPlan& node, const Row* outer, uint64_t budget) {
  if (const auto* scan = node.as<plan::NodeScan>()) return node_scan(*this, *scan, budget);
  if (const auto* op = node.as<plan::Expand>()) {
    // The input runs without the budget: one input row may expand to no row at all, so the number
    // needed here is not known beforehand.
    VELKOR_ASSIGN_OR_RETURN(Rows input, run(*op->input, outer));
    drop_dead(*op->input, input);
    return expand(*this, *op, std::move(input), budget);
  }
  // A distinct projection is left out, because equal rows merge: ten input rows might give only
  // one, so a budget on the input could cut the result short.
  if (const auto* op = node.as<plan::Project>(); op != nullptr && !op->distinct) {
    VELKOR_ASSIGN_OR_RETURN(Rows input, run_with_budget(*op->input, outer, budget));
    return project(*this, op->items, op->columns_only, std::move(input));
  }
  return run(node, outer);
}

// Pipelines are found by the address of the plan operator, so the physical plan must have been
// made for this very plan object. Nullopt tells the caller to go on with its other paths.
std::optional<RowsResult> Walker::run_batch(const void* op) {
  if (physical_ == nullptr) return std::nullopt;
  const batch::Pipeline* pipe = physical_->find(op);
  if (pipe == nullptr) return std::nullopt;
  return batch::run_pipeline(*this, *pipe);
}

// Without a physical plan no operator is fused, and the general operators answer.
bool Walker::fuses(const void* op, batch::FusedOperator kind) const {
  return physical_ != nullptr && physical_->fuses(op, kind);
}

bool Walker::batch_expands(const void* op) const {
  if (physical_ == nullptr) return false;
  const batch::Pipeline* pipe = physical_->find(op);
  if (pipe == nullptr) return false;
  // Over groups: the aggregation's pipeline below expands.
  const batch::Pipeline& expanding = pipe->groups != nullptr ? *pipe->groups : *pipe;
  // A variable-length step counts as expanding only when it counts walks; a single expansion does
  // in each case.
  return std::any_of(expanding.stages.begin(), expanding.stages.end(), [](const batch::Stage& s) {
    return s.expand.has_value() || (s.var_expand && s.var_expand->counts_walks);
  });
}

// True only when the operator has a pipeline and that pipeline asks to go ahead of the fused
// counts. Otherwise the aggregate tries its batches after them.
bool Walker::batch_first(const void* op) const {
  if (physical_ == nullptr) return false;
  const batch::Pipeline* pipe = physical_->find(op);
  return pipe != nullptr && pipe->runs_first();
}

// The largest scan result a run keeps for a subplan's later outer rows.
constexpr uint64_t kKeptSubplanScanBytes = uint64_t{1} << 20;

// `outer` is the row a subplan runs for, and null for the statement's own plan. Within a case the
// order of attempts matters: each specialised path must be tried before the inputs are run, or
// their work would be done twice.
RowsResult Walker::dispatch(const LogicalPlan& node, const Row* outer) {
  switch (node.kind()) {
    case PlanKind::kNodeScan: {
      const auto& op = *node.as<plan::NodeScan>();
      if (outer == nullptr) return node_scan(*this, op, std::nullopt);
      // A subplan runs again for each outer row, but a scan in it takes nothing from that row, so
      // its rows can be reused. They are kept under the address of the scan operator.
      if (auto kept = subplan_scans_.find(&op); kept != subplan_scans_.end()) {
        core::profile::record("walker::subplan_scan.kept", 0);
        return kept->second;
      }
      VELKOR_ASSIGN_OR_RETURN(Rows rows, node_scan(*this, op, std::nullopt));
      // The rows are copied into the cache. A scan estimated above 1 MiB is not kept, so it is
      // read again for the next outer row but does not stay in memory.
      if (estimate_rows_bytes(rows) <= kKeptSubplanScanBytes) subplan_scans_.emplace(&op, rows);
      return rows;
    }
    case PlanKind::kNodeById: {
      const auto& op = *node.as<plan::NodeById>();
      VELKOR_ASSIGN_OR_RETURN(Rows input, run(*op.input, outer));
      return node_by_id(*this, op, std::move(input));
    }
    case PlanKind::kNodeByPropertyValue: {
      const auto& op = *node.as<plan::NodeByPropertyValue>();
      VELKOR_ASSIGN_OR_RETURN(Rows input, run(*op.input, outer));
      return node_by_property_value(*this, op, std::move(input));
    }
    case PlanKind::kExpand: {
      const auto& op = *node.as<plan::Expand>();
      VELKOR_ASSIGN_OR_RETURN(Rows input, run(*op.input, outer));
      // Each input row is copied into every row it expands to.
      drop_dead(*op.input, input);
      return expand(*this, op, std::move(input), std::nullopt);
    }
    case PlanKind::kFilter: {
      const auto& op = *node.as<plan::Filter>();
      // The fused scan reads the nodes itself, so it must come before the input is run. If it
      // declines, the rows are scanned and filtered one by one below.
      if (fuses(&op, batch::FusedOperator::kColumnFilteredScan)) {
        if (std::optional<RowsResult> scanned = column_filtered_scan(*this, op)) return std::move(*scanned);
      }
      VELKOR_ASSIGN_OR_RETURN(Rows input, run(*op.input, outer));
      return filter(*this, op, std::move(input));
    }
    case PlanKind::kProject: {
      const auto& op = *node.as<plan::Project>();
      // Column batches where the physical plan chose them (a projection
      // of all rows only when an expansion below counts).
      if (std::optional<RowsResult> batched = run_batch(&op)) return std::move(*batched);
      if (op.distinct) {
        // Only a distinct projection is streamed at this point. When that declines, the rows are
        // projected first and made distinct afterwards, as distinctness concerns the projected
        // values and not the input rows.
        if (std::optional<RowsResult> streamed = pipeline_distinct(*this, node, outer)) return std::move(*streamed);
      }
      VELKOR_ASSIGN_OR_RETURN(Rows input, run(*op.input, outer));
      VELKOR_ASSIGN_OR_RETURN(Rows projected, project(*this, op.items, op.columns_only, std::move(input)));
      if (op.distinct) return distinct_rows(std::move(projected));
      return projected;
    }
    case PlanKind::kAggregate: {
      const auto& op = *node.as<plan::Aggregate>();
      // Some pipelines are meant to run ahead of all the fused counts. The others get their turn
      // further down, once those counts have declined.
      if (batch_first(&op)) {
        if (std::optional<RowsResult> batched = run_batch(&op)) return std::move(*batched);
      }
      // Count events (no time) name the fused path that answered, so that
      // tests and profiles see which one ran.
      if (const auto* join = op.input->as<plan::MultiwayJoin>()) {
        // Only a count takes a MultiwayJoin in this executor: the join
        // counts its tuples without binding them.
        std::optional<ExecError> failed;
        // There are three outcomes: a count, nothing (the general join then counts), or an error
        // in `failed`. The error is tested first, since otherwise it would look like a refusal and
        // the join would be run anyway.
        std::optional<uint64_t> cliques;
        if (const CliqueCountPlan* chosen = clique_count_for(join)) cliques = clique_count(*this, *chosen, failed);
        if (failed) return core::Err(std::move(*failed));
        uint64_t count = 0;
        if (cliques) {
          count = *cliques;
        } else {
          VELKOR_ASSIGN_OR_RETURN(count, count_multiway_join(join->vars, join->relations, join->ordering, snapshot_,
                                                             join->distinct_relations));
          core::profile::record("walker::count_multiway_join.ran", 0);
        }
        // The aggregate is answered from the number alone, so no row of the join is ever made.
        return count_row(op, count);
      }
      if (fuses(&op, batch::FusedOperator::kScanAggregate)) {
        if (std::optional<RowsResult> fused = scan_aggregate(*this, op)) {
          core::profile::record("walker::scan_aggregate.ran", 0);
          return std::move(*fused);
        }
      }
      // The counts the physical plan chose: the cycle view's, which leaves
      // to the next what its view cannot hold (self-loops, many parallel
      // relationships), then the closing step's intersection.
      if (const CycleCountPlan* chosen = cycle_count_for(&op)) {
        if (std::optional<RowsResult> fused = cycle_count(*this, op, *chosen)) return std::move(*fused);
      }
      if (std::optional<RowsResult> counted = closing_count_rows(*this, op, outer)) return std::move(*counted);
      // The counts the physical plan chose for the shape, in its order;
      // each leaves to the next what its data does not hold.
      if (fuses(&op, batch::FusedOperator::kPathCount)) {
        if (std::optional<RowsResult> fused = path_count(*this, op, outer)) {
          core::profile::record("walker::path_count.ran", 0);
          return std::move(*fused);
        }
      }
      if (fuses(&op, batch::FusedOperator::kExpandCount)) {
        if (std::optional<RowsResult> fused = expand_count(*this, op, outer)) {
          core::profile::record("walker::expand_count.ran", 0);
          return std::move(*fused);
        }
      }
      if (fuses(&op, batch::FusedOperator::kStepComparisonCount)) {
        if (std::optional<RowsResult> fused = step_comparison_count(*this, op)) {
          core::profile::record("walker::step_comparison_count.ran", 0);
          return std::move(*fused);
        }
      }
      if (fuses(&op, batch::FusedOperator::kExpandGroupCount)) {
        if (std::optional<RowsResult> fused = expand_group_count(*this, op)) {
          core::profile::record("walker::expand_group_count.ran", 0);
          return std::move(*fused);
        }
      }
      // The general operators: column batches where the physical plan
      // chose them, else rows.
      if (std::optional<RowsResult> batched = run_batch(&op)) return std::move(*batched);
      if (std::optional<RowsResult> streamed = pipeline_aggregate(*this, op, outer)) return std::move(*streamed);
      VELKOR_ASSIGN_OR_RETURN(Rows input, run(*op.input, outer));
      return aggregate(*this, op, std::move(input));
    }
    case PlanKind::kTopN:
      return top_n(*this, *node.as<plan::TopN>(), outer);
    case PlanKind::kDistinct: {
      if (std::optional<RowsResult> streamed = pipeline_distinct(*this, node, outer)) return std::move(*streamed);
      VELKOR_ASSIGN_OR_RETURN(Rows input, run(*node.as<plan::Distinct>()->input, outer));
      return distinct_rows(std::move(input));
    }
    case PlanKind::kUnion: {
      const auto& op = *node.as<plan::Union>();
      // The left rows are held while the right side runs, and both while
      // they are combined (and made distinct).
      VELKOR_ASSIGN_OR_RETURN(Rows left, run(*op.left, outer));
      // Each side alone may pass the limits in run while both together do not. Charging the left
      // rows here makes the memory they take count while the right side runs.
      HeldMemory held("Union");
      if (auto refused = held.grow(estimate_rows_bytes(left))) return core::Err(std::move(*refused));
      VELKOR_ASSIGN_OR_RETURN(Rows right, run(*op.right, outer));
      if (auto refused = held.grow(estimate_rows_bytes(right))) return core::Err(std::move(*refused));
      left.reserve(left.size() + right.size());
      for (Row& row : right) left.push_back(std::move(row));
      // The rows were appended left before right, and UNION ALL returns them in that order. A
      // plain UNION still has to drop the equal ones.
      if (!op.all) return distinct_rows(std::move(left));
      return left;
    }
    case PlanKind::kUnwind: {
      const auto& op = *node.as<plan::Unwind>();
      VELKOR_ASSIGN_OR_RETURN(Rows input, run(*op.input, outer));
      // The set of variables read above this operator goes along, so that unwind can leave the
      // others out of the many copies it makes of a row.
      return unwind(*this, op, std::move(input), kept_after(node));
    }
    case PlanKind::kEmpty:
      // One row with no bindings, not zero rows: an operator above that works row by row, such as
      // Unwind or Project, then runs exactly once.
      return Rows(1);
    case PlanKind::kCrossProduct: {
      const auto& op = *node.as<plan::CrossProduct>();
      VELKOR_ASSIGN_OR_RETURN(Rows left, run(*op.left, outer));
      // Bindings that are no longer read are dropped before the size is taken, so the left side is
      // charged for what it really keeps while the right side runs.
      drop_dead(*op.left, left);
      HeldMemory held("CrossProduct");
      if (auto refused = held.grow(estimate_rows_bytes(left))) return core::Err(std::move(*refused));
      VELKOR_ASSIGN_OR_RETURN(Rows right, run(*op.right, outer));
      drop_dead(*op.right, right);
      // The charge covers only the time the right side runs. It is let go before both sides are
      // handed over to cross_product.
      held.release_all();
      return cross_product(*this, std::move(left), std::move(right));
    }
    case PlanKind::kHashJoin: {
      const auto& op = *node.as<plan::HashJoin>();
      VELKOR_ASSIGN_OR_RETURN(Rows left, run(*op.left, outer));
      drop_dead(*op.left, left);
      HeldMemory held("HashJoin");
      if (auto refused = held.grow(estimate_rows_bytes(left))) return core::Err(std::move(*refused));
      VELKOR_ASSIGN_OR_RETURN(Rows right, run(*op.right, outer));
      drop_dead(*op.right, right);
      // As in the cross product, the left side's charge ends here, before hash_join takes over
      // both inputs.
      held.release_all();
      return hash_join(*this, op, std::move(left), std::move(right));
    }
    case PlanKind::kHashSemiJoin: {
      const auto& op = *node.as<plan::HashSemiJoin>();
      // When the right side is a single step that can be streamed, the partners are checked for
      // the left rows and the right side is never run as a whole.
      if (const plan::Expand* step = plan::semi_join_partner_step(op); step != nullptr && expand_streams(*this, *step)) {
        VELKOR_ASSIGN_OR_RETURN(Rows left, run(*op.left, outer));
        return semi_join_by_partners(*this, op, *step, std::move(left));
      }
      // Here the right side runs first, unlike in the joins above, and its rows are the ones
      // charged while the left side runs.
      VELKOR_ASSIGN_OR_RETURN(Rows right, run(*op.right, outer));
      HeldMemory held("HashSemiJoin");
      if (auto refused = held.grow(estimate_rows_bytes(right))) return core::Err(std::move(*refused));
      VELKOR_ASSIGN_OR_RETURN(Rows left, run(*op.left, outer));
      held.release_all();
      return hash_semi_join(*this, op, std::move(left), std::move(right));
    }
    case PlanKind::kArgument:
      return argument(*node.as<plan::Argument>(), outer);
    case PlanKind::kSemiApply: {
      const auto& op = *node.as<plan::SemiApply>();
      VELKOR_ASSIGN_OR_RETURN(Rows input, run(*op.input, outer));
      return semi_apply(*this, op, std::move(input));
    }
    case PlanKind::kApply: {
      const auto& op = *node.as<plan::Apply>();
      VELKOR_ASSIGN_OR_RETURN(Rows input, run(*op.input, outer));
      // Dead bindings go before the subplan is applied to the rows, so that they are not carried
      // along with its results.
      drop_dead(*op.input, input);
      return apply(*this, op, std::move(input));
    }
    case PlanKind::kPatternList: {
      const auto& op = *node.as<plan::PatternList>();
      VELKOR_ASSIGN_OR_RETURN(Rows input, run(*op.input, outer));
      return pattern_list(*this, op, std::move(input));
    }
    case PlanKind::kCreate:
    case PlanKind::kMerge:
    case PlanKind::kSet:
    case PlanKind::kRemove:
    case PlanKind::kDelete:
    case PlanKind::kForeach:
      // This walker only has a snapshot to read from, so a write operator met anywhere in the plan
      // ends the statement with an error.
      return core::Err(ExecError::runtime("write operators require execute_write(plan, &mut WriterSession, params)"));
    case PlanKind::kMultiwayJoin:
      // A MultiwayJoin under an Aggregate is counted in that case and does not come here. This
      // answers one whose rows would have to be bound.
      return core::Err(
          ExecError::runtime("MultiwayJoin requires the factorised executor; set VELKOR_FACTORIZE=1 (RFC-024)"));
    case PlanKind::kEdgeTypeCount:
      return edge_type_count(*this, *node.as<plan::EdgeTypeCount>());
    case PlanKind::kVectorSearch:
      return vector_search(*this, *node.as<plan::VectorSearch>());
    case PlanKind::kCallProcedure:
      return call_procedure(*this, *node.as<plan::CallProcedure>());
  }
  // Each case above returns, so this is reached only by a kind that the switch does not list.
  return core::Err(ExecError::runtime("unknown plan operator"));
}

// Adds what a subplan reads to what the statement reads, so that the rows made from now on still
// carry it. It has to run before those rows are made, as a value already left out does not come
// back.
void Walker::widen_used_variables(const plan::LogicalPlan& subplan) {
  plan::NameSet used = plan_used_variables(subplan);
  used_.insert(used.begin(), used.end());
  if (value_used_) {
    // The facts are const and may be shared with other executions of the plan. The set is
    // therefore copied, extended and put in place of the shared one, which stays as it was.
    auto widened = std::make_shared<plan::NameSet>(*value_used_);
    plan::NameSet values = plan_value_used_variables(subplan);
    widened->insert(values.begin(), values.end());
    value_used_ = std::move(widened);
  }
  if (required_) {
    // The required properties follow the same copy-and-replace steps, for the same reason.
    auto widened = std::make_shared<passes::RequiredProperties>(*required_);
    passes::collect_required_properties(subplan, *widened);
    required_ = std::move(widened);
  }
}

void Walker::set_plan_facts(const std::shared_ptr<const PlanFacts>& facts) {
  // These pointers lead to members of `facts` but share ownership of the whole object, so it stays
  // alive as long as the walker holds one of them, without a copy.
  value_used_ = std::shared_ptr<const plan::NameSet>(facts, &facts->value_used);
  required_ = std::shared_ptr<const passes::RequiredProperties>(facts, &facts->required);
  live_ = std::shared_ptr<const LiveVariables>(facts, &facts->live);
  physical_ = facts->physical;
}

// Collects what execution needs to know about a plan before it runs. The result is const and
// shared, so a caller can compute it once and pass it to several executions of the same plan.
std::shared_ptr<const PlanFacts> plan_facts(const LogicalPlan& plan,
                                            std::shared_ptr<const batch::PhysicalPlan> physical) {
  auto facts = std::make_shared<PlanFacts>();
  if (physical == nullptr) {
    // No batches, but the fused operators the plan's shapes take.
    auto fused_only = std::make_shared<batch::PhysicalPlan>();
    batch::choose_fused_operators(plan, nullptr, fused_only->fused);
    physical = std::move(fused_only);
  }
  facts->physical = std::move(physical);
  facts->value_used = plan_value_used_variables(plan);
  passes::collect_required_properties(plan, facts->required);
  // These facts, like the fused operators, belong to the given plan, so they must not be used with
  // another one.
  facts->live = live_variables(plan);
  return facts;
}

// For a caller with no facts at hand: they are derived from the plan for this one execution, with
// fused operators but no batches.
RowsResult execute(const LogicalPlan& plan, const storage::Snapshot& snapshot, const Params& params,
                   const plan::NameSet& used_variables) {
  return execute(plan, snapshot, params, used_variables, plan_facts(plan));
}

RowsResult execute(const LogicalPlan& plan, const storage::Snapshot& snapshot, const Params& params,
                   const plan::NameSet& used_variables, const std::shared_ptr<const PlanFacts>& facts) {
  // The statement's memory account, unless the caller's scope has one.
  LimitsScope account_scope(QueryLimits{});
  Walker walker(snapshot, params, used_variables);
  walker.set_plan_facts(facts);
  // A root that is itself a chain of row-by-row operators streams into
  // the collected result (a projection of an expansion's ends makes its
  // rows from ids and columns).
  std::optional<RowsResult> streamed;
  // The fused projection makes the result directly from the root. It may still decline, and then
  // `streamed` stays empty and the next path is tried.
  if (walker.fuses(plan.as<plan::Project>(), batch::FusedOperator::kExpandProjection)) {
    streamed = expand_projection(walker, plan);
  }
  // Column batches where the physical plan chose them for the root (a
  // projection over an expansion that counts).
  if (!streamed && plan.as<plan::Project>() != nullptr) streamed = walker.run_batch(plan.as<plan::Project>());
  // The last attempt before the general walk: pipeline_rows gives nullopt when the root is no
  // chain it can stream.
  if (!streamed) streamed = pipeline_rows(walker, plan, nullptr);
  if (streamed) {
    if (!streamed->ok()) return std::move(*streamed);
    // Streamed rows have not passed through Walker::run, so its check of the row cap and the
    // memory guard is made here. Without it a streamed statement could return more than a walked
    // one.
    if (auto refused = result_limits_error(streamed->value(), plan::operator_name(plan))) {
      return core::Err(std::move(*refused));
    }
    return std::move(*streamed);
  }
  return walker.run(plan, nullptr);
}

// Gives the result as cells and not as rows, for the one root shape that can be made so. Nullopt
// means that the plan does not have it or that the projection declined, so the caller needs
// another way to run the statement.
std::optional<CellsResult> execute_cells(const LogicalPlan& plan, const storage::Snapshot& snapshot,
                                         const Params& params, const plan::NameSet& used_variables,
                                         const std::shared_ptr<const PlanFacts>& facts) {
  LimitsScope account_scope(QueryLimits{});
  Walker walker(snapshot, params, used_variables);
  walker.set_plan_facts(facts);
  if (!walker.fuses(plan.as<plan::Project>(), batch::FusedOperator::kExpandProjection)) return std::nullopt;
  std::optional<CellsResult> made = expand_projection_cells(walker, plan);
  if (!made || !made->ok()) return made;
  // The result is bounded as execute's rows would be, from its first row,
  // whatever form it holds: the guard answers a statement the same way.
  const ResultCells& result = made->value();
  // An empty result is left out, as there is no first row to measure and the width below divides
  // by the number of rows.
  if (result.rows != 0) {
    uint64_t first = 48;
    if (result.packed.empty()) {
      // The cells lie in one flat array, so the width follows from the counts: 12 cells in 4 rows
      // give a width of 3, and cells 0 to 2 are the first row.
      const size_t width = result.cells.size() / result.rows;
      for (size_t c = 0; c < width; ++c) first += kValueEntryBytes + estimate_value_bytes(result.cells[c]);
    } else {
      for (const PackedColumn& column : result.packed) {
        // In packed form each column is asked for its value in row 0, so both forms are measured
        // by the same row.
        first += kValueEntryBytes + estimate_value_bytes(column.value(0));
      }
    }
    // One row stands for all: a first row of 200 bytes in a result of 1,000,000 rows is taken as
    // 200,000,000 bytes.
    if (auto refused = memory_error(first * result.rows, plan::operator_name(plan))) {
      return CellsResult(core::Err(std::move(*refused)));
    }
  }
  return made;
}

RowsResult execute_part(const LogicalPlan& part, const LogicalPlan& statement, const storage::Snapshot& snapshot,
                        const Params& params, const plan::NameSet& used_variables) {
  // The rows carry what the whole statement reads, not only this part.
  auto facts = std::make_shared<PlanFacts>();
  facts->value_used = plan_value_used_variables(statement);
  passes::collect_required_properties(statement, facts->required);
  // Liveness and the fused operators come from the part, because they are tied to the operators
  // that really run here. Only what the rows must carry comes from the whole statement.
  facts->live = live_variables(part);
  auto fused_only = std::make_shared<batch::PhysicalPlan>();
  batch::choose_fused_operators(part, nullptr, fused_only->fused);
  facts->physical = std::move(fused_only);
  return execute(part, snapshot, params, used_variables, facts);
}

// --- Shared helpers -------------------------------------------------------------

ExecError from_storage(storage::StorageError error) {
  // A read stops with Timeout for a cancelled statement too.
  if (error.kind() == storage::StorageError::Kind::kTimeout) return stop_error().value_or(ExecError::timeout());
  // Other storage errors are passed on as they are, wrapped so that the caller can still tell
  // where they came from.
  return ExecError::storage(std::move(error));
}

std::optional<ExecError> deadline_error() { return stop_error(); }

// Nothing is returned while the estimate is within the guard. The check compares a given estimate
// and charges nothing, so callers may repeat it as their rows grow.
std::optional<ExecError> memory_error(uint64_t estimated_bytes, std::string_view what) {
  if (!exceeds_memory_guard(estimated_bytes)) return std::nullopt;
  return ExecError::runtime("query exceeded its memory guard of " + std::to_string(current_memory_guard()) +
                            " bytes (`" + std::string(what) + "` would hold about " +
                            std::to_string(estimated_bytes) + " bytes of rows)");
}

std::optional<ExecError> result_limits_error(const Rows& rows, std::string_view what) {
  // The row cap is tested first, so a result that breaks both limits is reported by its row count.
  // The cap can be read here because exceeding it means that one is set.
  if (exceeds_row_cap(rows.size())) return ExecError::row_cap(*current_row_cap());
  return memory_error(estimate_rows_bytes(rows), what);
}


uint64_t stream_batch_bytes() {
  // A sixteenth of the memory guard, held between 2 MiB and 32 MiB. A guard of 256 MiB gives 16
  // MiB, one of 16 MiB is raised to 2 MiB, and one of 1 GiB is cut to 32 MiB.
  return std::clamp<uint64_t>(current_memory_guard() / 16, uint64_t{2} << 20, uint64_t{32} << 20);
}

// Turns the byte size of a batch into a number of rows, with `row` as the sample. Rows of 1 KiB in
// a batch of 16 MiB give 16384, unless `most` is lower.
size_t stream_batch_rows(const Row& row, size_t most) {
  const uint64_t rows = stream_batch_bytes() / std::max<uint64_t>(estimate_row_bytes(row), 1);
  // At least 64 rows are given however wide the row is, and even when `most` is smaller. Raising
  // the upper bound to 64 also keeps the clamp valid, as it needs its lower bound not to exceed
  // the upper.
  return static_cast<size_t>(std::clamp<uint64_t>(rows, 64, std::max<uint64_t>(most, 64)));
}

// A fixed 48 bytes for the row, then for each binding an entry cost, the length of its name and
// its value. It is an estimate to compare with the guard, not an exact size.
uint64_t estimate_row_bytes(const Row& row) {
  uint64_t bytes = 48;
  for (const auto& [name, value] : row) bytes += kValueEntryBytes + name.size() + estimate_value_bytes(value);
  return bytes;
}

// Rows of one operator have one shape, so the first and last rows stand for
// all of them.
uint64_t estimate_rows_bytes(const Rows& rows) {
  if (rows.empty()) return 0;
  // First and last rows of 100 and 300 bytes in a set of 1000 rows give 200 times 1000, so 200,000
  // bytes. The cost does not grow with the number of rows.
  uint64_t sample = (estimate_row_bytes(rows.front()) + estimate_row_bytes(rows.back())) / 2;
  return sample * rows.size();
}

// Lists and maps are converted to their full depth, by recursion here and through
// runtime_properties. The result owns its values, so it may outlive the stored property.
core::RuntimeValue runtime_from_property(const core::PropertyValue& value) {
  using K = core::PropertyValue::Kind;
  switch (value.kind()) {
    case K::kNull: return core::RuntimeValue();
    case K::kBool: return *value.get_if<bool>();
    case K::kI64: return *value.get_if<int64_t>();
    case K::kF64: return *value.get_if<double>();
    case K::kStr: return *value.get_if<std::string>();
    case K::kBytes: return *value.get_if<core::Bytes>();
    case K::kVec: return *value.get_if<std::vector<float>>();
    case K::kVecI8: return *value.get_if<core::VecI8>();
    case K::kDate: return *value.get_if<core::Date>();
    case K::kDateTime: return *value.get_if<core::DateTime>();
    case K::kList: {
      core::RuntimeList list;
      for (const auto& item : *value.get_if<core::PropertyList>()) list.push_back(runtime_from_property(item));
      return list;
    }
    case K::kMap:
      return runtime_properties(*value.get_if<core::PropertyMap>());
  }
  return core::RuntimeValue();
}

core::RuntimeMap runtime_properties(const core::PropertyMap& properties) {
  core::RuntimeMap out;
  // Adding at the end is quick when the keys arrive in the map's order. In any other order the
  // hint only costs time, and the map is still right.
  for (const auto& [key, value] : properties) out.emplace_hint(out.end(), key, runtime_from_property(value));
  return out;
}

// Takes the record by value because it moves the labels out of it. The properties are converted
// one by one, since the runtime holds them in another type.
core::NodeValue node_value(storage::NodeRecord record) {
  core::NodeValue node;
  node.id = record.id;
  node.labels = core::LabelSet(std::make_move_iterator(record.labels.begin()), std::make_move_iterator(record.labels.end()));
  node.properties = runtime_properties(record.properties);
  return node;
}

core::Result<std::optional<core::NodeValue>, ExecError> lookup_node_by_id(const storage::Snapshot& snapshot,
                                                                          const core::NodeId& id) {
  // A node value carries no LSN, so none is read.
  auto found = snapshot.lookup_node_any_label(id, storage::NodeLsn::kOmitted);
  if (!found.ok()) return core::Err(from_storage(found.error()));
  // A missing node is a success with an empty optional, so callers can tell it from a read that
  // failed.
  if (!found.value()) return std::optional<core::NodeValue>();
  return std::optional<core::NodeValue>(node_value(std::move(*found.value())));
}

}  // namespace velkor::query::walker
