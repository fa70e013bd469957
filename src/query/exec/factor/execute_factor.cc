// The factorised executor's dispatch; the arms that extend or filter a
// table in place (NodeById, NodeByPropertyValue, Filter); the arms that
// build a flat table from the row executor's operations (the leaves, and
// everything that needs whole rows); and the helpers the arms share.
#include "query/exec/factor/execute_factor.h"

#include <utility>

#include "core/profile.h"
#include "query/exec/batch/physical_plan.h"
#include "query/exec/factor/closing_count.h"
#include "query/exec/factor/factor_ops.h"
#include "query/exec/factor/multiway_join.h"
#include "query/exec/limits.h"
#include "query/exec/limits_held.h"
#include "query/exec/paging.h"
#include "query/exec/walker/expand_into.h"
#include "query/plan/plan_utils.h"

namespace velkor::query::walker {
namespace {

using plan::LogicalPlan;
using plan::PlanKind;

// A failed RowsResult passes its error on unchanged, so a caller can wrap a row operation directly
// and return the outcome. A successful one loses any sharing of prefixes between rows, because the
// table is built afresh from whole rows.
TableResult rebuilt(RowsResult rows) {
  if (!rows.ok()) return core::Err(std::move(rows).error());
  return FactorizedTable::from_rows(std::move(rows).value());
}

// One statement's run: the row executor's Walker (evaluation context,
// subplans) plus the recursion over the plan.
class FactorExecutor {
 public:
  // physical may be null, and is then kept as a null pointer that dispatch tests before looking up
  // closing counts. When it is given, it is borrowed rather than copied, so it must outlive the
  // executor.
  FactorExecutor(const storage::Snapshot& snapshot, const Params& params, const plan::NameSet& used,
                 const LogicalPlan& plan, const batch::PhysicalPlan* physical)
      : walker_(snapshot, params, used), physical_(physical) {
    // The rows an UNWIND makes keep only what is read above it.
    walker_.set_live_variables(std::make_shared<const LiveVariables>(live_variables(plan)));
    // The counts the plan chose for the aggregations the rows answer.
    if (physical != nullptr) {
      // The Walker gets a reduced copy holding just the fused choices that fused_counts accepts.
      // closing_counts is not copied: this executor looks those up itself through physical_. An
      // Aggregate with no accepted choice gets no entry at all, since fused[op] is first touched
      // when a choice passes.
      auto counts = std::make_shared<batch::PhysicalPlan>();
      for (const auto& [op, choices] : physical->fused) {
        for (const batch::FusedChoice& choice : choices) {
          if (batch::fused_counts(choice.op)) counts->fused[op].push_back(choice);
        }
      }
      walker_.set_physical(std::move(counts));
    }
  }

  // Recursion goes through run rather than straight to dispatch, because the guards live here: the
  // deadline is tested before the operator starts and the row cap and memory limit after its table
  // exists. An arm that calls an operator's function without run has to repeat these checks
  // itself, as closing_input does.
  TableResult run(const LogicalPlan& node, const Row* outer) {
    if (auto stop = deadline_error()) return core::Err(std::move(*stop));
    TableResult table = dispatch(node, outer);
    if (!table.ok()) return table;
    if (auto refused = table_limits_error(table.value(), plan::operator_name(node))) {
      return core::Err(std::move(*refused));
    }
    return table;
  }

 private:
  TableResult dispatch(const LogicalPlan& node, const Row* outer);

  // Runs `input`, flattens it, applies the row operation `op` and rebuilds.
  template <class RowOp>
  TableResult rebuild_input(const LogicalPlan& input, const Row* outer, std::string_view what, RowOp op) {
    // The table stays in scope until op returns, so its nodes and the flat rows made from them are
    // in memory together for that time.
    VELKOR_ASSIGN_OR_RETURN(FactorizedTable table, run(input, outer));
    VELKOR_ASSIGN_OR_RETURN(Rows rows, flatten_rows(table, what));
    return rebuilt(op(std::move(rows)));
  }

  // The paging form, as in the row executor: the leaves that generate rows
  // (a scan, an expansion, through a plain projection) stop once `budget`
  // rows exist, so SKIP and LIMIT without ORDER BY do not build the rest.
  TableResult run_with_budget(const LogicalPlan& node, const Row* outer, uint64_t budget) {
    // A scan makes rows from nothing, so it can stop exactly at the budget.
    if (const auto* scan = node.as<plan::NodeScan>()) return rebuilt(node_scan(walker_, *scan, budget));
    if (const auto* op = node.as<plan::Expand>()) {
      // The input runs without the budget because an input row may expand to none. With a budget
      // of 10, cutting the input at 10 rows could leave 3 expanded rows although later input rows
      // would have supplied the other 7.
      VELKOR_ASSIGN_OR_RETURN(FactorizedTable input, run(*op->input, outer));
      return expand_factor(walker_, *op, std::move(input), budget);
    }
    // A plain projection makes one row per input row, so the budget passes through it unchanged.
    // DISTINCT may not do so: with a budget of 2 over the rows a, a, b the input would stop at a,
    // a and the result would lack b.
    if (const auto* op = node.as<plan::Project>(); op != nullptr && !op->distinct) {
      VELKOR_ASSIGN_OR_RETURN(FactorizedTable input, run_with_budget(*op->input, outer, budget));
      return project_table(*op, std::move(input));
    }
    // Other operators run whole. The result is still right, since the budget saves work only and
    // select_top_n applies SKIP and LIMIT afterwards.
    return run(node, outer);
  }

  TableResult project_table(const plan::Project& op, FactorizedTable input);

  // The input of ExpandInto `op` when it closes a cycle that a one-hop
  // Expand under it opens (closes_cycle), perhaps under that Expand's
  // uniqueness Filters: the lower Expand then makes only the leaves whose
  // partner closes it, so the open paths are never held. None otherwise.
  std::optional<TableResult> closing_input(const plan::Expand& op, const Row* outer);

  // The ClosingCount the physical plan chose for `op`.
  TableResult closing_count(const plan::Aggregate& op, const ClosingCount& count, const Row* outer);
  // Feeds `counter` the rows of `below` = [Filters] over one-hop `step`:
  // the input of `step` is run whole and expanded a part at a time, so
  // the rows of `step` are never all held.
  std::optional<ExecError> count_by_parts(const plan::Expand& step, const std::vector<const plan::Filter*>& filters,
                                          ClosingCounter& counter, const Row* outer);

  Walker walker_;
  const batch::PhysicalPlan* physical_;
};

// Extends each leaf by the bindings of `variable` that the row operation
// `one` yields for the leaf's row (a lookup that binds one node or none).
template <class One>
TableResult extend_by_lookup(FactorizedTable table, const std::optional<plan::NameSet>& names,
                             const std::string& variable, std::string_view what, One one) {
  // The name is made once here and shared by the bindings of all new nodes, rather than built
  // again per leaf.
  const BindingName name = make_binding_name(variable);
  std::vector<uint32_t> leaves;
  leaves.reserve(table.leaves.size());
  for (size_t i = 0; i < table.leaves.size(); ++i) {
    const uint32_t leaf = table.leaves[i];
    if (auto stop = leaf_loop_error(i, leaves.size(), table, what)) return core::Err(std::move(*stop));
    Rows one_row;
    // The lookup sees just the names its expression reads, not the whole row. That is enough
    // because the new node is hung under the leaf, where the leaf's other bindings can still be
    // found.
    one_row.push_back(read_row(table.nodes, leaf, names));
    VELKOR_ASSIGN_OR_RETURN(Rows found, one(std::move(one_row)));
    for (Row& row : found) {
      // Of the row that comes back, the new variable alone is stored; the rest was read from the
      // leaf's own ancestors and would be held twice. A leaf for which the lookup yields no row
      // gets no child, and so drops out of the table.
      auto it = row.find(variable);
      if (it == row.end()) continue;
      leaves.push_back(table.push_child(leaf, {Binding{name, std::move(it->second)}}));
    }
  }
  // New leaves are gathered in a separate list because the loop still walks table.leaves while
  // push_child appends nodes. Replacing the list at the end makes the old leaves inner nodes.
  table.leaves = std::move(leaves);
  return table;
}

// Filters by shortening the leaf list alone. Nodes are neither moved nor removed, so the indices
// held by the remaining leaves stay valid, and the nodes of dropped leaves still count in
// estimate_table_bytes. The first evaluation error ends the whole filter.
TableResult filter_factor(Walker& w, const plan::Filter& op, FactorizedTable table) {
  const std::optional<plan::NameSet> names = names_read_by({&op.predicate});
  std::vector<uint32_t> kept;
  kept.reserve(table.leaves.size());
  for (uint32_t leaf : table.leaves) {
    if (auto stop = deadline_error()) return core::Err(std::move(*stop));
    auto value = evaluate(op.predicate, read_row(table.nodes, leaf, names), w.eval());
    if (!value.ok()) return core::Err(exec_error_from_eval(value.error()));
    if (is_true(value.value())) kept.push_back(leaf);
  }
  table.leaves = std::move(kept);
  return table;
}

// count(*) alone without grouping keys needs only the number of rows.
bool counts_rows_only(const plan::Aggregate& op) {
  // With grouping keys the number of groups depends on values, so the number of leaves cannot
  // answer the query. An entry with an argument fails as well, because count(x) skips rows where x
  // is null: for the values 1, null, 2 it gives 2, while count(*) gives 3.
  if (!op.keys.empty()) return false;
  for (const plan::AggregateEntry& entry : op.aggregates) {
    if (entry.function != plan::AggregateFunction::kCount || entry.argument) return false;
  }
  return true;
}

std::optional<plan::NameSet> aggregate_reads(const plan::Aggregate& op) {
  // Gathers the key expressions and aggregate arguments, so that read_rows copies just the
  // bindings they use. A count(*) entry adds nothing here. If the names of one expression cannot
  // be determined, names_read_by gives none and whole rows are read.
  std::vector<const Expr*> exprs;
  for (const plan::GroupKey& key : op.keys) exprs.push_back(&key.expression);
  for (const plan::AggregateEntry& entry : op.aggregates) {
    if (entry.argument) exprs.push_back(&*entry.argument);
  }
  return names_read_by(exprs);
}

std::optional<plan::NameSet> project_reads(const plan::Project& op) {
  // Without columns_only the input bindings pass through: the whole row.
  if (!op.columns_only) return std::nullopt;
  std::vector<const Expr*> exprs;
  for (const plan::ProjectItem& item : op.items) exprs.push_back(&item.expression);
  return names_read_by(exprs);
}

TableResult FactorExecutor::project_table(const plan::Project& op, FactorizedTable input) {
  // Reads the leaves as rows cut down to what the items use, which keeps wide inputs from being
  // copied in full. The projected rows then form a new flat table.
  VELKOR_ASSIGN_OR_RETURN(Rows rows, read_rows(input, project_reads(op), "Project"));
  VELKOR_ASSIGN_OR_RETURN(Rows projected, project(walker_, op.items, op.columns_only, std::move(rows)));
  // Duplicates are judged on the projected columns, so this has to follow project: rows that
  // differ in a dropped column become equal only then.
  if (op.distinct) projected = distinct_rows(std::move(projected));
  return FactorizedTable::from_rows(std::move(projected));
}

std::optional<TableResult> FactorExecutor::closing_input(const plan::Expand& op, const Row* outer) {
  // An optional closing step must keep an input row that closes nothing. Dropping open paths in
  // the lower step would lose those rows, so the ordinary route is taken.
  if (op.optional || !closing_cycles_on()) return std::nullopt;
  std::vector<const plan::Filter*> filters;
  const LogicalPlan& under = under_filters(*op.input, filters);
  const auto* lower = under.as<plan::Expand>();
  if (lower == nullptr || !closes_cycle(*lower, op)) return std::nullopt;
  // Each Filter between the two steps must be one that kept_apart_from recognises for the lower
  // relationship. All these tests come before anything is run, so returning none costs no work and
  // dispatch can run the same input in the usual way.
  for (const plan::Filter* f : filters) {
    if (!kept_apart_from(*f, *lower)) return std::nullopt;
  }
  auto checked = [](TableResult table, std::string_view what) -> TableResult {
    if (!table.ok()) return table;
    if (auto refused = table_limits_error(table.value(), what)) {
      return core::Err(std::move(*refused));
    }
    return table;
  };
  // From here on the result is engaged even on failure: an error is returned inside the optional,
  // so dispatch reports it instead of falling back and running the input a second time.
  VELKOR_ASSIGN_OR_RETURN(FactorizedTable input, run(*lower->input, outer));
  // Passing the closing step is what restricts the leaves to partners that close the cycle. The
  // lower Expand does not go through run here, hence the explicit limits check, reported under
  // that operator's own name.
  TableResult table = checked(expand_factor(walker_, *lower, std::move(input), std::nullopt, &op), plan::operator_name(under));
  // The Filters from the lowest up, each with the checks run() makes.
  for (auto it = filters.rbegin(); it != filters.rend() && table.ok(); ++it) {
    if (auto stop = deadline_error()) return TableResult(core::Err(std::move(*stop)));
    table = checked(filter_factor(walker_, **it, std::move(table).value()), "Filter");
  }
  return table;
}

TableResult FactorExecutor::closing_count(const plan::Aggregate& op, const ClosingCount& count, const Row* outer) {
  // One counter serves whichever branch is taken. The branches run from the least held to the
  // most: partners of the last step read as ids, rows of that step made in parts, and the whole
  // table of below.
  ClosingCounter counter(walker_, count);
  std::vector<const plan::Filter*> filters;
  const auto* step = under_filters(*count.below, filters).as<plan::Expand>();
  // Here the step's own input is run, not the step, and the Filters are handed to the counter
  // instead of being executed. expands_by_ids is the precondition of add_expanded, so the two
  // calls must get the same step and filters.
  if (step != nullptr && counter.expands_by_ids(*step, filters) && expand_streams(walker_, *step)) {
    VELKOR_ASSIGN_OR_RETURN(FactorizedTable input, run(*step->input, outer));
    if (auto failed = counter.add_expanded(input, *step, filters)) return core::Err(std::move(*failed));
  } else if (step != nullptr && !step->optional && expand_streams(walker_, *step)) {
    // Reached when the step can stream but its rows cannot be read as ids. An optional step is
    // excluded and falls to the last branch, where below is run as an ordinary plan.
    if (auto failed = count_by_parts(*step, filters, counter, outer)) return core::Err(std::move(*failed));
  } else {
    VELKOR_ASSIGN_OR_RETURN(FactorizedTable below, run(*count.below, outer));
    if (auto failed = counter.add(below)) return core::Err(std::move(*failed));
  }
  core::profile::record("walker::closing_count.ran", 0);
  return FactorizedTable::from_rows(count_row(op, counter.total()));
}

std::optional<ExecError> FactorExecutor::count_by_parts(const plan::Expand& step,
                                                        const std::vector<const plan::Filter*>& filters,
                                                        ClosingCounter& counter, const Row* outer) {
  // The result is unwrapped by hand because this method returns an optional error, in which none
  // means success.
  auto input = run(*step.input, outer);
  if (!input.ok()) return std::move(input).error();
  FactorizedTable table = std::move(input).value();
  // The full leaf list is moved aside so that table.leaves can hold one part at a time. The node
  // count is noted before the first expansion, as it marks where each part's own nodes begin.
  const std::vector<uint32_t> leaves = std::move(table.leaves);
  const size_t kept_nodes = table.nodes.size();
  // A part is sized so that its rows stay near kPartRows, whatever the
  // degrees of its leaves' nodes.
  constexpr size_t kPartRows = 65536;
  size_t part = 1024;
  for (size_t first = 0; first < leaves.size();) {
    if (auto stop = deadline_error()) return stop;
    const size_t end = std::min(leaves.size(), first + part);
    // assign replaces the leaves left over from the previous part. The nodes of the whole input
    // stay in the table throughout, so the leaf indices of a later part are still good.
    table.leaves.assign(leaves.begin() + static_cast<ptrdiff_t>(first), leaves.begin() + static_cast<ptrdiff_t>(end));
    auto expanded = expand_factor(walker_, step, std::move(table), std::nullopt, nullptr, true);
    if (!expanded.ok()) return std::move(expanded).error();
    table = std::move(expanded).value();
    for (auto it = filters.rbegin(); it != filters.rend(); ++it) {
      auto kept = filter_factor(walker_, **it, std::move(table));
      if (!kept.ok()) return std::move(kept).error();
      table = std::move(kept).value();
    }
    // The counter must read the part before its nodes are dropped, since the leaves index into
    // them. The total builds up inside the counter, so nothing of the part has to be kept
    // afterwards.
    if (auto failed = counter.add(table)) return failed;
    const size_t made = table.leaves.size();
    // The part's nodes were appended after the input's: dropping them
    // leaves the input as it was.
    table.nodes.resize(kept_nodes);
    first = end;
    // With 100 rows per leaf, 1024 leaves make 102400 rows, so the next part is 512 leaves; its
    // 51200 rows lie between 16384 and 65536 and the size stays. With 3 rows per leaf it doubles
    // from 1024 to 8192, where 24576 rows stop the growth. Rows are counted after the Filters, and
    // the size stays within 16 to 16384 leaves.
    if (made > kPartRows) part = std::max<size_t>(16, part / 2);
    if (made < kPartRows / 4) part = std::min<size_t>(16384, part * 2);
  }
  return std::nullopt;
}

TableResult FactorExecutor::dispatch(const LogicalPlan& node, const Row* outer) {
  Walker& w = walker_;
  switch (node.kind()) {
    case PlanKind::kNodeScan:
      return rebuilt(node_scan(w, *node.as<plan::NodeScan>(), std::nullopt));
    case PlanKind::kNodeById: {
      const auto& op = *node.as<plan::NodeById>();
      VELKOR_ASSIGN_OR_RETURN(FactorizedTable input, run(*op.input, outer));
      return extend_by_lookup(std::move(input), names_read_by({&op.id}), op.variable, "NodeById",
                              [&](Rows rows) { return node_by_id(w, op, std::move(rows)); });
    }
    case PlanKind::kNodeByPropertyValue: {
      const auto& op = *node.as<plan::NodeByPropertyValue>();
      VELKOR_ASSIGN_OR_RETURN(FactorizedTable input, run(*op.input, outer));
      return extend_by_lookup(std::move(input), names_read_by({&op.value}), op.variable, "NodeByPropertyValue",
                              [&](Rows rows) { return node_by_property_value(w, op, std::move(rows)); });
    }
    case PlanKind::kExpand: {
      const auto& op = *node.as<plan::Expand>();
      // The closing step still has to run over this input. The lower step only left out partners
      // that cannot close the cycle; the rows themselves, one for each closing relationship, are
      // made by the expand_factor call below.
      if (std::optional<TableResult> closed = closing_input(op, outer)) {
        VELKOR_ASSIGN_OR_RETURN(FactorizedTable input, std::move(*closed));
        return expand_factor(w, op, std::move(input), std::nullopt);
      }
      VELKOR_ASSIGN_OR_RETURN(FactorizedTable input, run(*op.input, outer));
      return expand_factor(w, op, std::move(input), std::nullopt);
    }
    case PlanKind::kFilter: {
      const auto& op = *node.as<plan::Filter>();
      VELKOR_ASSIGN_OR_RETURN(FactorizedTable input, run(*op.input, outer));
      return filter_factor(w, op, std::move(input));
    }
    case PlanKind::kProject: {
      const auto& op = *node.as<plan::Project>();
      VELKOR_ASSIGN_OR_RETURN(FactorizedTable input, run(*op.input, outer));
      return project_table(op, std::move(input));
    }
    case PlanKind::kAggregate: {
      const auto& op = *node.as<plan::Aggregate>();
      // Counts the join without building its table. This must come before op.input is run. Under
      // an outer row the shortcut is not taken, and the join's own arm then refuses the plan with
      // an error.
      if (const auto* join = op.input->as<plan::MultiwayJoin>();
          join != nullptr && join->factorize_required && outer == nullptr && counts_rows_only(op)) {
        VELKOR_ASSIGN_OR_RETURN(uint64_t count, count_multiway_join(join->vars, join->relations, join->ordering,
                                                                    w.snapshot(), join->distinct_relations));
        core::profile::record("walker::count_multiway_join.ran", 0);
        return FactorizedTable::from_rows(count_row(op, count));
      }
      if (physical_ != nullptr) {
        // The choice is looked up by the address of this Aggregate, so the physical plan must have
        // been made from this very plan object; an equal copy of the plan would find nothing. A
        // hit returns without running op.input as a plan of its own.
        if (auto chosen = physical_->closing_counts.find(&op); chosen != physical_->closing_counts.end()) {
          return closing_count(op, chosen->second, outer);
        }
      }
      VELKOR_ASSIGN_OR_RETURN(FactorizedTable input, run(*op.input, outer));
      if (counts_rows_only(op)) {
        // Each leaf stands for one row, so the size of the leaf list is the answer and no row is
        // flattened. An empty input gives 0.
        return FactorizedTable::from_rows(count_row(op, input.leaves.size()));
      }
      VELKOR_ASSIGN_OR_RETURN(Rows rows, read_rows(input, aggregate_reads(op), "Aggregate"));
      return rebuilt(aggregate(w, op, std::move(rows)));
    }
    case PlanKind::kTopN: {
      const auto& op = *node.as<plan::TopN>();
      // Both bounds are evaluated before the input runs, so a bad SKIP or LIMIT fails before any
      // rows are produced.
      VELKOR_ASSIGN_OR_RETURN(uint64_t skip, eval_skip_limit(op.skip, w.params(), "SKIP"));
      VELKOR_ASSIGN_OR_RETURN(uint64_t limit, eval_skip_limit(op.limit, w.params(), "LIMIT"));
      // Stopping early is right only without sort items, since with them the last input row may
      // belong first. For SKIP 5 LIMIT 10 the input needs 15 rows, because the skipped ones must
      // exist to be skipped. Without a LIMIT there is no bound to pass down.
      TableResult input = op.sort_items.empty() && limit != kNoRowLimit
                              ? run_with_budget(*op.input, outer, rows_wanted(skip, limit))
                              : run(*op.input, outer);
      if (!input.ok()) return input;
      return select_top_n(w, std::move(input).value(), op.sort_items, skip, limit);
    }
    case PlanKind::kDistinct:
      return rebuild_input(*node.as<plan::Distinct>()->input, outer, "Distinct",
                           [](Rows rows) -> RowsResult { return distinct_rows(std::move(rows)); });
    case PlanKind::kUnion: {
      const auto& op = *node.as<plan::Union>();
      // Each side is held while the next step runs.
      VELKOR_ASSIGN_OR_RETURN(FactorizedTable left, run(*op.left, outer));
      HeldMemory held("Union");
      if (auto refused = held.grow(estimate_table_bytes(left))) return core::Err(std::move(*refused));
      VELKOR_ASSIGN_OR_RETURN(FactorizedTable right, run(*op.right, outer));
      if (auto refused = held.grow(estimate_table_bytes(right))) return core::Err(std::move(*refused));
      // The tables remain in scope while their flat rows are made, so at the peak both tables and
      // both row lists exist together. That is why four separate amounts are added to held.
      VELKOR_ASSIGN_OR_RETURN(Rows rows, flatten_rows(left, "Union"));
      if (auto refused = held.grow(estimate_rows_bytes(rows))) return core::Err(std::move(*refused));
      VELKOR_ASSIGN_OR_RETURN(Rows more, flatten_rows(right, "Union"));
      if (auto refused = held.grow(estimate_rows_bytes(more))) return core::Err(std::move(*refused));
      rows.reserve(rows.size() + more.size());
      for (Row& row : more) rows.push_back(std::move(row));
      // Duplicates are removed over both sides together, including those within one side: 1, 1
      // with 1, 2 gives 1, 2. UNION ALL keeps all four rows.
      if (!op.all) rows = distinct_rows(std::move(rows));
      return FactorizedTable::from_rows(std::move(rows));
    }
    case PlanKind::kUnwind: {
      const auto& op = *node.as<plan::Unwind>();
      return rebuild_input(*op.input, outer, "Unwind",
                           [&](Rows rows) { return unwind(w, op, std::move(rows), w.kept_after(node)); });
    }
    case PlanKind::kEmpty:
      return FactorizedTable::unit();
    case PlanKind::kCrossProduct: {
      const auto& op = *node.as<plan::CrossProduct>();
      VELKOR_ASSIGN_OR_RETURN(FactorizedTable left, run(*op.left, outer));
      HeldMemory held("CrossProduct");
      if (auto refused = held.grow(estimate_table_bytes(left))) return core::Err(std::move(*refused));
      VELKOR_ASSIGN_OR_RETURN(FactorizedTable right, run(*op.right, outer));
      if (auto refused = held.grow(estimate_table_bytes(right))) return core::Err(std::move(*refused));
      // held keeps both inputs charged until the product is returned, while cross_product charges
      // the pairs it makes on its own. The right side has been run even if the left is empty;
      // cross_product then returns a table without leaves.
      return FactorizedTable::cross_product(std::move(left), std::move(right));
    }
    case PlanKind::kHashJoin: {
      const auto& op = *node.as<plan::HashJoin>();
      // The left input is the build side here, the reverse of HashSemiJoin below. The build table
      // is only lent to the join while the probe table is moved in, so swapping the two changes
      // more than the order of work.
      VELKOR_ASSIGN_OR_RETURN(FactorizedTable build, run(*op.left, outer));
      HeldMemory held("HashJoin");
      if (auto refused = held.grow(estimate_table_bytes(build))) return core::Err(std::move(*refused));
      VELKOR_ASSIGN_OR_RETURN(FactorizedTable probe, run(*op.right, outer));
      if (auto refused = held.grow(estimate_table_bytes(probe))) return core::Err(std::move(*refused));
      return hash_join_factor(w, op, build, std::move(probe));
    }
    case PlanKind::kHashSemiJoin: {  // the build side runs first
      const auto& op = *node.as<plan::HashSemiJoin>();
      VELKOR_ASSIGN_OR_RETURN(FactorizedTable build, run(*op.right, outer));
      HeldMemory held("HashSemiJoin");
      if (auto refused = held.grow(estimate_table_bytes(build))) return core::Err(std::move(*refused));
      // The rows a semi-join keeps come from the left input, which is therefore the probe side and
      // is moved into the call. The build side on the right just decides which of them stay.
      VELKOR_ASSIGN_OR_RETURN(FactorizedTable probe, run(*op.left, outer));
      if (auto refused = held.grow(estimate_table_bytes(probe))) return core::Err(std::move(*refused));
      return hash_semi_join_factor(w, op, build, std::move(probe));
    }
    case PlanKind::kArgument:
      return rebuilt(argument(*node.as<plan::Argument>(), outer));
    // The subplans run in the row executor, once per input row.
    case PlanKind::kSemiApply: {
      const auto& op = *node.as<plan::SemiApply>();
      return rebuild_input(*op.input, outer, "SemiApply",
                           [&](Rows rows) { return semi_apply(w, op, std::move(rows)); });
    }
    case PlanKind::kApply: {
      const auto& op = *node.as<plan::Apply>();
      return rebuild_input(*op.input, outer, "Apply", [&](Rows rows) { return apply(w, op, std::move(rows)); });
    }
    case PlanKind::kPatternList: {
      const auto& op = *node.as<plan::PatternList>();
      return rebuild_input(*op.input, outer, "PatternList",
                           [&](Rows rows) { return pattern_list(w, op, std::move(rows)); });
    }
    // The position of default among the cases does not matter: the kinds listed after it are still
    // matched by their own labels. A PlanKind without a label also ends here and gets the write
    // operators' message, so a new read operator needs its own case.
    default:  // the write operators: Create, Merge, Set, Remove, Delete, Foreach
      return core::Err(ExecError::runtime("write operators require execute_write(plan, &mut WriterSession, params)"));
    case PlanKind::kMultiwayJoin: {
      const auto& op = *node.as<plan::MultiwayJoin>();
      if (!op.factorize_required) return core::Err(ExecError::runtime("MultiwayJoin v0 requires factorize_required=true"));
      // The join call below takes no outer row, so bindings from an enclosing plan could not reach
      // it. It is refused rather than run without them.
      if (outer != nullptr) {
        return core::Err(ExecError::runtime(
            "MultiwayJoin v0 cannot run under a correlated subplan; detection pass should skip subtrees referenced "
            "from Argument"));
      }
      return execute_multiway_join_factor(op.vars, op.relations, op.ordering, w.snapshot(), op.distinct_relations);
    }
    case PlanKind::kEdgeTypeCount:
      // The optimiser writes it for every executor, so it runs here as in
      // the row executor rather than being refused.
      return rebuilt(edge_type_count(w, *node.as<plan::EdgeTypeCount>()));
    case PlanKind::kVectorSearch:
      return rebuilt(vector_search(w, *node.as<plan::VectorSearch>()));
    case PlanKind::kCallProcedure:
      return rebuilt(call_procedure(w, *node.as<plan::CallProcedure>()));
  }
}

}  // namespace

core::Result<FactorizedTable, ExecError> execute_factor(const plan::LogicalPlan& plan,
                                                        const storage::Snapshot& snapshot, const Params& params,
                                                        const Row* outer, const plan::NameSet& used_variables,
                                                        const batch::PhysicalPlan* physical) {
  // A count event (no time), so that tests and profiles see which executor
  // ran a statement.
  core::profile::record("walker::execute_factor", 0);
  FactorExecutor executor(snapshot, params, used_variables, plan, physical);
  return executor.run(plan, outer);
}

RowsResult execute_factor_rows(const plan::LogicalPlan& plan, const storage::Snapshot& snapshot, const Params& params,
                              const plan::NameSet& used_variables, const batch::PhysicalPlan* physical) {
  // The statement's root has no enclosing row, hence the null outer.
  VELKOR_ASSIGN_OR_RETURN(FactorizedTable table,
                          execute_factor(plan, snapshot, params, nullptr, used_variables, physical));
  if (exceeds_row_cap(table.leaves.size())) return core::Err(ExecError::row_cap(*current_row_cap()));
  return flatten_rows(table, "the result");
}

// --- Shared helpers ----------------------------------------------------------------

std::optional<plan::NameSet> names_read_by(const std::vector<const Expr*>& exprs) {
  plan::NameSet names;
  for (const Expr* expr : exprs) {
    // One expression whose names cannot be listed makes the whole answer none, which readers take
    // as "read every binding". An empty list of expressions gives an empty set instead, and with
    // it rows that bind nothing.
    if (!plan::expression_names(*expr, names)) return std::nullopt;
  }
  return names;
}

Row read_row(const std::vector<FactorNode>& nodes, uint32_t leaf, const std::optional<plan::NameSet>& names) {
  if (!names) return FactorizedTable::leaf_row(nodes, leaf);
  Row row;
  for (const std::string& name : *names) {
    // A name that is not bound on the way up from the leaf is left out of the row, not added as
    // null. The end hint only speeds up insertion when names arrive in ascending order; it does
    // not affect the result.
    if (const core::RuntimeValue* value = FactorizedTable::find_binding(nodes, leaf, name)) {
      row.emplace_hint(row.end(), name, *value);
    }
  }
  return row;
}

RowsResult read_rows(const FactorizedTable& table, const std::optional<plan::NameSet>& names, std::string_view what) {
  const size_t n = table.leaves.size();
  // Besides saving work, this guards the calls of front and back below, which are undefined on an
  // empty vector.
  if (n == 0) return Rows();
  // Rows of one table have one shape, so its first and last rows stand for
  // all of them.
  const uint64_t sample = (estimate_row_bytes(read_row(table.nodes, table.leaves.front(), names)) +
                           estimate_row_bytes(read_row(table.nodes, table.leaves.back(), names))) / 2;
  // The estimate is tested before the reserve, so a result that is too large is refused before its
  // memory is taken. With a first row of 100 bytes and a last of 300, 1000 leaves are judged as
  // 200 * 1000 = 200000 bytes.
  if (auto refused = memory_error(saturating_product(sample, n), what)) return core::Err(std::move(*refused));
  Rows rows;
  rows.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    if ((i & 4095) == 4095) {
      if (auto stop = deadline_error()) return core::Err(std::move(*stop));
    }
    rows.push_back(read_row(table.nodes, table.leaves[i], names));
  }
  return rows;
}

namespace {

uint64_t node_bytes(const FactorNode& node) {
  // The bindings are copied into a temporary Row so that nodes are measured by the same function
  // as rows, which keeps the two estimates comparable. The size of FactorNode is added for the
  // node itself.
  Row row;
  for (const Binding& binding : node.bindings) row.emplace(*binding.name, binding.value);
  return estimate_row_bytes(row) + sizeof(FactorNode);
}

}  // namespace

// Nodes of one operator have a few shapes; the first, middle and last
// nodes stand for all of them.
uint64_t estimate_table_bytes(const FactorizedTable& table) {
  const size_t n = table.nodes.size();
  if (n == 0) return 0;
  // For a small table the samples coincide, which is harmless: with one node all three are node 0,
  // with two they are nodes 0, 1 and 1. Samples of 100, 200 and 300 bytes over 10 nodes give 200 *
  // 10, plus 4 bytes for each leaf index.
  const uint64_t sample = (node_bytes(table.nodes[0]) + node_bytes(table.nodes[n / 2]) + node_bytes(table.nodes[n - 1])) / 3;
  return sample * n + 4 * table.leaves.size();
}

std::optional<ExecError> table_limits_error(const FactorizedTable& table, std::string_view what) {
  if (exceeds_row_cap(table.leaves.size())) return ExecError::row_cap(*current_row_cap());
  return memory_error(estimate_table_bytes(table), what);
}

std::optional<ExecError> leaf_loop_error(size_t i, uint64_t rows, const FactorizedTable& table, std::string_view what) {
  // The deadline and the row cap are tested for each leaf, since one leaf may add many rows. The
  // memory estimate copies sample nodes, so it runs once in 4096 leaves, first at i = 4095. rows
  // is passed separately because table.leaves still holds the input's leaves while the loop runs.
  if (auto stop = deadline_error()) return stop;
  if (exceeds_row_cap(rows)) return ExecError::row_cap(*current_row_cap());
  if ((i & 4095) == 4095) return table_limits_error(table, what);
  return std::nullopt;
}

}  // namespace velkor::query::walker
