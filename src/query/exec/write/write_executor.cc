/*
 * Runs a statement that writes, as a recursive walk over its logical plan. Subtrees that only read
 * are handed whole to the row executor; operators above a write first run their input here, then
 * apply the row executor's step to the resulting rows. Every read takes a new snapshot of the
 * staged state, so it sees the writes made before it, which makes the order in which inputs run
 * part of the result. Writing operators go row by row, with checks on the deadline, staged data
 * and held rows between them. execute_write is the entry point, and the shared run object carries
 * the session, parameters and staged changes through the walk.
 */
#include "query/exec/write/write_executor.h"

#include <algorithm>
#include <utility>

#include "query/exec/paging.h"
#include "query/exec/unwind_elements.h"
#include "query/exec/value_semantics.h"
#include "query/exec/walker/held_rows.h"
#include "query/exec/walker/run.h"
#include "query/exec/write/write_ops.h"

namespace velkor::query::write {
namespace {

// The bytes of rows an Unwind makes between two charges of them.
constexpr uint64_t kUnwindChargeStep = uint64_t{1} << 20;

// Evaluation errors are turned into execution errors here; null and non-list values are left for
// the caller to tell apart.
core::Result<UnwindElements, ExecError> unwind_elements(WriteRun& run, const Expr& list, const Row& row) {
  auto elements = UnwindElements::of(list, row, run.eval);
  if (!elements.ok()) return core::Err(exec_error_from_eval(elements.error()));
  return std::move(elements).value();
}

using plan::LogicalPlan;
using plan::PlanKind;

// Declared ahead because the helpers below call run_plan and it calls them.
RowsResult run_plan(WriteRun& run, const LogicalPlan& node);

// A read-only subtree, whole, on the staged state as it is now.
RowsResult run_read(WriteRun& run, const LogicalPlan& node) {
  // Held in a local so that it lives until the subtree has finished reading.
  auto snapshot = run.ws.staged_snapshot();
  return walker::execute_part(node, *run.statement, *snapshot, run.params, run.used);
}

// A read operator over input rows a write produced, with the row
// executor's own step on a fresh staged snapshot.
template <class Step>
RowsResult read_step(WriteRun& run, Step&& step) {
  // Declared before the walker, which is given a reference to it, and so destroyed after it.
  // Taking it here, once the input has run, is what lets the step see that input's writes; callers
  // must therefore run the input before calling this.
  auto snapshot = run.ws.staged_snapshot();
  walker::Walker w(*snapshot, run.params, run.used);
  return step(w);
}

// The rows of both sides of a join, the side that writes run first: a
// later clause's MATCH, wherever the optimiser placed it, reads what the
// earlier clauses wrote.
core::Result<std::pair<Rows, Rows>, ExecError> run_writing_side_first(WriteRun& run, const LogicalPlan& left,
                                                                     const LogicalPlan& right) {
  std::pair<Rows, Rows> sides;
  // The order is swapped only when the right side alone writes. If both sides write, or neither
  // does, left runs first. The results keep their places in the pair either way, so a caller can
  // still tell left from right.
  if (plan::is_write_plan(right) && !plan::is_write_plan(left)) {
    VELKOR_ASSIGN_OR_RETURN(sides.second, run_plan(run, right));
    VELKOR_ASSIGN_OR_RETURN(sides.first, run_plan(run, left));
  } else {
    VELKOR_ASSIGN_OR_RETURN(sides.first, run_plan(run, left));
    VELKOR_ASSIGN_OR_RETURN(sides.second, run_plan(run, right));
  }
  return sides;
}

// Apply with a subplan that writes. The input runs to its end first, then the subplan runs once
// for each input row. Each input row is joined with every row its subplan run returned, so 2 input
// rows with 3 results each give 6 rows.
RowsResult run_apply(WriteRun& run, const plan::Apply& op) {
  VELKOR_ASSIGN_OR_RETURN(Rows input, run_plan(run, *op.input));
  walker::HeldRows held("Apply");
  uint64_t input_bytes = walker::estimate_rows_bytes(input);
  Rows out;
  for (Row& row : input) {
    VELKOR_TRY(deadline_check());
    // The input rows are copied rather than moved, so their full size stays counted beside the
    // growing output.
    if (auto refused = held.track(out, input_bytes)) return core::Err(std::move(*refused));
    VELKOR_ASSIGN_OR_RETURN(Rows produced, execute_write_body(run, *op.subplan, row));
    VELKOR_TRY(staged_check(run));
    // With no result, an optional apply keeps the input row and binds the subplan's variables to
    // null, so later operators find them bound. Without `optional` the input row disappears.
    if (produced.empty() && op.optional) {
      Row kept = row;
      for (const std::string& name : op.null_variables) row_bind(kept, name, core::RuntimeValue());
      out.push_back(std::move(kept));
    }
    for (Row& returned : produced) {
      Row merged = row;
      walker::merge_row(merged, returned);
      out.push_back(std::move(merged));
    }
  }
  return out;
}

// Runs `per_row` on each input row in turn; `before`, when given, sees
// every input row first (to look up together what the rows will ask).
template <class PerRow>
RowsResult row_loop(WriteRun& run, const LogicalPlan& input_plan, PerRow&& per_row,
                    const std::function<CheckResult(const Rows&)>& before = nullptr) {
  // The input plan is finished before the first row is written. A write below therefore cannot
  // change which rows its own input yields.
  VELKOR_ASSIGN_OR_RETURN(Rows input, run_plan(run, input_plan));
  if (before) VELKOR_TRY(before(input));
  // The input rows not yet moved into the output, and the output as it
  // grows.
  walker::HeldRows held("write rows");
  const uint64_t input_bytes = walker::estimate_rows_bytes(input);
  // The input is charged before the loop, so an input that is too large is refused before this
  // operator writes anything for it.
  if (auto refused = held.hold_bytes(input_bytes)) return core::Err(std::move(*refused));
  Rows out;
  out.reserve(input.size());
  for (size_t i = 0; i < input.size(); ++i) {
    VELKOR_TRY(deadline_check());
    // The callback takes the row over and decides what to emit. It may add several rows, as MERGE
    // does, so the reserved size is only a starting point.
    VELKOR_TRY(per_row(std::move(input[i]), out));
    VELKOR_TRY(staged_check(run));
    // Estimates the rows still waiting from the average row size. With 1000 bytes in 3 rows the
    // average is 333, so 666 remain after the first row and 0 after the last. The division cannot
    // meet a zero, since an empty input does not enter the loop.
    const uint64_t unmoved = input_bytes / input.size() * (input.size() - i - 1);
    if (auto refused = held.track(out, unmoved)) return core::Err(std::move(*refused));
  }
  return out;
}

// The central dispatch. The usual pattern is that a plan without writes goes to run_read in one
// piece, and otherwise the input runs through this function and the operator's own step follows on
// a new snapshot. When adding an operator that can sit above a write, give it a case here, because
// the default treats the whole subtree as a read.
RowsResult run_plan(WriteRun& run, const LogicalPlan& node) {
  switch (node.kind()) {
    case PlanKind::kExpand: {
      const auto& op = *node.as<plan::Expand>();
      if (!plan::is_write_plan(*op.input)) return run_read(run, node);
      VELKOR_ASSIGN_OR_RETURN(Rows input, run_plan(run, *op.input));
      return read_step(run, [&](walker::Walker& w) { return walker::expand(w, op, std::move(input), std::nullopt); });
    }
    case PlanKind::kApply: {
      const auto& op = *node.as<plan::Apply>();
      // Three cases: nothing writes, so the whole node is one read; only the input writes, so the
      // row executor applies the subplan to its rows; or the subplan writes, which needs
      // run_apply.
      if (!plan::is_write_plan(*op.subplan)) {
        if (!plan::is_write_plan(*op.input)) return run_read(run, node);
        VELKOR_ASSIGN_OR_RETURN(Rows input, run_plan(run, *op.input));
        return read_step(run, [&](walker::Walker& w) { return walker::apply(w, op, std::move(input)); });
      }
      return run_apply(run, op);
    }
    case PlanKind::kSemiApply: {
      // EXISTS after a write: the subplan reads what the input wrote.
      const auto& op = *node.as<plan::SemiApply>();
      if (!plan::is_write_plan(*op.input)) return run_read(run, node);
      VELKOR_ASSIGN_OR_RETURN(Rows input, run_plan(run, *op.input));
      return read_step(run, [&](walker::Walker& w) { return walker::semi_apply(w, op, std::move(input)); });
    }
    case PlanKind::kPatternList: {
      const auto& op = *node.as<plan::PatternList>();
      if (!plan::is_write_plan(*op.input)) return run_read(run, node);
      VELKOR_ASSIGN_OR_RETURN(Rows input, run_plan(run, *op.input));
      return read_step(run, [&](walker::Walker& w) { return walker::pattern_list(w, op, std::move(input)); });
    }
    // There is no shortcut for a read-only node here or in the next case. The input's own run_plan
    // call picks the read path where it can, and the lookup then runs on its rows.
    case PlanKind::kNodeById: {
      const auto& op = *node.as<plan::NodeById>();
      VELKOR_ASSIGN_OR_RETURN(Rows input, run_plan(run, *op.input));
      return read_step(run, [&](walker::Walker& w) { return walker::node_by_id(w, op, std::move(input)); });
    }
    case PlanKind::kNodeByPropertyValue: {
      const auto& op = *node.as<plan::NodeByPropertyValue>();
      VELKOR_ASSIGN_OR_RETURN(Rows input, run_plan(run, *op.input));
      return read_step(run,
                       [&](walker::Walker& w) { return walker::node_by_property_value(w, op, std::move(input)); });
    }
    case PlanKind::kFilter: {
      const auto& op = *node.as<plan::Filter>();
      if (!plan::is_write_plan(node)) return run_read(run, node);
      VELKOR_ASSIGN_OR_RETURN(Rows input, run_plan(run, *op.input));
      return read_step(run, [&](walker::Walker& w) { return walker::filter(w, op, std::move(input)); });
    }
    case PlanKind::kProject: {
      const auto& op = *node.as<plan::Project>();
      if (!plan::is_write_plan(node)) return run_read(run, node);
      VELKOR_ASSIGN_OR_RETURN(Rows input, run_plan(run, *op.input));
      return read_step(run, [&](walker::Walker& w) -> RowsResult {
        VELKOR_ASSIGN_OR_RETURN(Rows projected, walker::project(w, op.items, op.columns_only, std::move(input)));
        // Duplicates are judged on the projected columns, so this has to follow the projection.
        if (op.distinct) return walker::distinct_rows(std::move(projected));
        return projected;
      });
    }
    case PlanKind::kAggregate: {
      const auto& op = *node.as<plan::Aggregate>();
      if (!plan::is_write_plan(node)) return run_read(run, node);
      VELKOR_ASSIGN_OR_RETURN(Rows input, run_plan(run, *op.input));
      return read_step(run, [&](walker::Walker& w) { return walker::aggregate(w, op, std::move(input)); });
    }
    case PlanKind::kTopN: {
      const auto& op = *node.as<plan::TopN>();
      if (!plan::is_write_plan(node)) return run_read(run, node);
      // A bad SKIP or LIMIT fails before any write of the input is staged.
      VELKOR_ASSIGN_OR_RETURN(uint64_t skip, walker::eval_skip_limit(op.skip, run.params, "SKIP"));
      // Both bounds are evaluated from the parameters alone, without a row, which is why they can
      // be settled before the input runs.
      VELKOR_ASSIGN_OR_RETURN(uint64_t limit, walker::eval_skip_limit(op.limit, run.params, "LIMIT"));
      VELKOR_ASSIGN_OR_RETURN(Rows input, run_plan(run, *op.input));
      Rows rows;
      // Without sort items the input order is kept and just the page is cut out. The input is
      // always run in full, because LIMIT restricts the rows returned and not the writes made.
      if (op.sort_items.empty()) {
        rows = std::move(input);
      } else {
        VELKOR_ASSIGN_OR_RETURN(rows, read_step(run, [&](walker::Walker& w) {
          return walker::sort_rows(w, op.sort_items, std::move(input));
        }));
      }
      return take_page(std::move(rows), skip, limit);
    }
    case PlanKind::kDistinct: {
      if (!plan::is_write_plan(node)) return run_read(run, node);
      VELKOR_ASSIGN_OR_RETURN(Rows input, run_plan(run, *node.as<plan::Distinct>()->input));
      return walker::distinct_rows(std::move(input));
    }
    case PlanKind::kUnion: {
      const auto& op = *node.as<plan::Union>();
      if (!plan::is_write_plan(node)) return run_read(run, node);
      VELKOR_ASSIGN_OR_RETURN(Rows left, run_plan(run, *op.left));
      // The left side goes first, whichever side writes, so the right side can read what the left
      // one staged. Unlike the joins, this order is not swapped.
      VELKOR_ASSIGN_OR_RETURN(Rows right, run_plan(run, *op.right));
      for (Row& row : right) left.push_back(std::move(row));
      if (!op.all) return walker::distinct_rows(std::move(left));
      return left;
    }
    // Made here rather than by a row executor step, so this case does its own polling and memory
    // accounting. The input rows are copied for each element and stay held to the end, hence the
    // constant `input_bytes`.
    case PlanKind::kUnwind: {
      const auto& op = *node.as<plan::Unwind>();
      if (!plan::is_write_plan(node)) return run_read(run, node);
      VELKOR_ASSIGN_OR_RETURN(Rows input, run_plan(run, *op.input));
      walker::HeldRows held("Unwind");
      uint64_t input_bytes = walker::estimate_rows_bytes(input);
      Rows out;
      StopPoll poll;
      // The rows made, summed as they are made: a wide row is copied per
      // element, so its copies are charged before a step of rows is made.
      uint64_t made_bytes = 0;
      uint64_t charged_bytes = 0;
      for (Row& row : input) {
        if (auto stop = poll.step()) return core::Err(std::move(*stop));
        VELKOR_ASSIGN_OR_RETURN(UnwindElements elements, unwind_elements(run, op.list, row));
        // A null list yields no rows, and so does an empty one; any other value that is not a list
        // is an error.
        if (elements.is_null()) continue;
        if (const auto* other = elements.non_list()) {
          return core::Err(ExecError::runtime(std::string("UNWIND requires a list; got ") + type_name(*other)));
        }
        // An estimate for one output row: the input row, the alias name and one value slot. It is
        // the same for every element, so it is worked out once per input row.
        const uint64_t row_bytes = walker::estimate_row_bytes(row) + op.alias.size() + kValueBytes;
        for (uint64_t i = 0; i < elements.size(); ++i) {
          if (auto stop = poll.step()) return core::Err(std::move(*stop));
          Row extended = row;
          row_bind(extended, op.alias, elements.take(i));
          out.push_back(std::move(extended));
          made_bytes += row_bytes;
          // With rows of 300,000 bytes the fourth brings the sum to 1,200,000, past the step of
          // 1,048,576, and a charge is made. The next one falls at 2,400,000, after the eighth
          // row.
          if (made_bytes - charged_bytes >= kUnwindChargeStep) {
            charged_bytes = made_bytes;
            if (auto refused = held.hold_bytes(input_bytes + made_bytes)) return core::Err(std::move(*refused));
          }
          if (auto refused = held.track(out, input_bytes)) return core::Err(std::move(*refused));
        }
      }
      return out;
    }
    case PlanKind::kCrossProduct: {
      const auto& op = *node.as<plan::CrossProduct>();
      if (!plan::is_write_plan(node)) return run_read(run, node);
      // The step runs after both sides are complete, with left and right in their plan positions
      // whatever order they ran in.
      VELKOR_ASSIGN_OR_RETURN(auto sides, run_writing_side_first(run, *op.left, *op.right));
      return read_step(run, [&](walker::Walker& w) {
        return walker::cross_product(w, std::move(sides.first), std::move(sides.second));
      });
    }
    case PlanKind::kHashJoin: {
      // The optimiser's form of a product filtered on equal values; its
      // reading side reads after the writing side has written.
      const auto& op = *node.as<plan::HashJoin>();
      if (!plan::is_write_plan(node)) return run_read(run, node);
      VELKOR_ASSIGN_OR_RETURN(auto sides, run_writing_side_first(run, *op.left, *op.right));
      return read_step(run, [&](walker::Walker& w) {
        return walker::hash_join(w, op, std::move(sides.first), std::move(sides.second));
      });
    }
    case PlanKind::kHashSemiJoin: {
      const auto& op = *node.as<plan::HashSemiJoin>();
      if (!plan::is_write_plan(node)) return run_read(run, node);
      VELKOR_ASSIGN_OR_RETURN(auto sides, run_writing_side_first(run, *op.left, *op.right));
      return read_step(run, [&](walker::Walker& w) {
        return walker::hash_semi_join(w, op, std::move(sides.first), std::move(sides.second));
      });
    }
    // One row in, one row out. The second callback sees the entire input before the first create,
    // so the values the rows will ask about are looked up together.
    case PlanKind::kCreate: {
      const auto& op = *node.as<plan::Create>();
      return row_loop(
          run, *op.input,
          [&](Row row, Rows& out) -> CheckResult {
            VELKOR_ASSIGN_OR_RETURN(Row created, write_create(run, op.elements, std::move(row)));
            out.push_back(std::move(created));
            return kDone;
          },
          [&](const Rows& input) { return look_up_create_values(run, op.elements, input); });
    }
    // One input row may give several output rows, one for each row write_merge returns.
    case PlanKind::kMerge: {
      const auto& op = *node.as<plan::Merge>();
      return row_loop(
          run, *op.input,
          [&](Row row, Rows& out) -> CheckResult {
            VELKOR_ASSIGN_OR_RETURN(Rows merged, write_merge(run, op, row));
            for (Row& r : merged) out.push_back(std::move(r));
            return kDone;
          },
          [&](const Rows& input) { return look_up_merge_values(run, op, input); });
    }
    // Each row's items are staged before the next row starts, so a later row that binds the same
    // element builds on the change.
    case PlanKind::kSet: {
      const auto& op = *node.as<plan::Set>();
      return row_loop(run, *op.input, [&](Row row, Rows& out) -> CheckResult {
        VELKOR_ASSIGN_OR_RETURN(Row set, apply_set_items(run, op.items, std::move(row)));
        out.push_back(std::move(set));
        return kDone;
      });
    }
    case PlanKind::kRemove: {
      const auto& op = *node.as<plan::Remove>();
      return row_loop(run, *op.input, [&](Row row, Rows& out) -> CheckResult {
        VELKOR_ASSIGN_OR_RETURN(Row removed, write_remove(run, op.items, std::move(row)));
        out.push_back(std::move(removed));
        return kDone;
      });
    }
    // The row goes on after the delete, so the number of rows is unchanged for the clauses that
    // follow.
    case PlanKind::kDelete: {
      const auto& op = *node.as<plan::Delete>();
      return row_loop(run, *op.input, [&](Row row, Rows& out) -> CheckResult {
        VELKOR_TRY(write_delete(run, op, row));
        out.push_back(std::move(row));
        return kDone;
      });
    }
    case PlanKind::kForeach: {
      const auto& op = *node.as<plan::Foreach>();
      return row_loop(run, *op.input, [&](Row row, Rows& out) -> CheckResult {
        VELKOR_ASSIGN_OR_RETURN(core::RuntimeValue list, eval_expr(run, op.list, row));
        // A null list means no iterations. The input row is passed on exactly once, however many
        // elements the list has.
        if (!list.is_null()) {
          const auto* items = list.get_if<core::RuntimeList>();
          if (items == nullptr) {
            return core::Err(ExecError::runtime(std::string("FOREACH requires a list; got ") + type_name(list)));
          }
          VELKOR_TRY(foreach_elements(run, *items, op, row));
        }
        out.push_back(std::move(row));
        return kDone;
      });
    }
    default:
      return run_read(run, node);
  }
}

}  // namespace

// Evaluates on the given row and reports failures as execution errors, so callers can return them
// unchanged.
core::Result<core::RuntimeValue, ExecError> eval_expr(WriteRun& run, const Expr& expr, const Row& row) {
  auto value = evaluate(expr, row, run.eval);
  if (!value.ok()) return core::Err(exec_error_from_eval(value.error()));
  return std::move(value).value();
}

// Calls `fn` for the spread's entries first and then for the explicit ones, in that order. A key
// in both is reported twice: with a spread of {a: 1} and an entry a: 2, `fn` gets 1 and then 2, so
// a callback that overwrites ends with the explicit value. The first error from `fn` stops the
// walk.
CheckResult for_each_spec_entry(WriteRun& run, const plan::PropertySpec& spec, const Row& row, const SpecEntryFn& fn) {
  if (spec.spread) {
    VELKOR_ASSIGN_OR_RETURN(core::RuntimeValue value, eval_expr(run, *spec.spread, row));
    const auto* map = value.get_if<core::RuntimeMap>();
    // Null is refused too: the spread must yield a map.
    if (map == nullptr) {
      return core::Err(ExecError::runtime(std::string("properties spread expects a MAP, got ") + type_name(value)));
    }
    // The spread expression goes along with each entry, as the entries of a map have no expression
    // of their own to quote in an error.
    for (const auto& [key, item] : *map) VELKOR_TRY(fn(key, item, *spec.spread));
  }
  for (const plan::PropertyEquality& entry : spec.entries) {
    VELKOR_ASSIGN_OR_RETURN(core::RuntimeValue value, eval_expr(run, entry.value, row));
    VELKOR_TRY(fn(entry.key, std::move(value), entry.value));
  }
  return kDone;
}

CheckResult deadline_check() {
  if (auto error = walker::deadline_error()) return core::Err(*error);
  return kDone;
}

// Asks the run's staged-data tracker whether what has been staged so far is still accepted. The
// row loops call it after each row's writes, so growth is caught during the statement and not at
// its end.
CheckResult staged_check(WriteRun& run) {
  if (auto refused = run.staged.track()) return core::Err(std::move(*refused));
  return kDone;
}

core::Result<std::vector<Row>, ExecError> execute_write(const plan::LogicalPlan& plan, const WriteSession& ws,
                                                        const Params& params) {
  WriteRun run(ws, params);
  // Must be set before run_plan, since run_read dereferences it; the used variables are likewise
  // passed to every read.
  run.statement = &plan;
  run.used = walker::plan_used_variables(plan);
  VELKOR_ASSIGN_OR_RETURN(Rows rows, run_plan(run, plan));
  // Runs after the whole plan, so deletes are judged by the state at the end of the statement and
  // not one at a time. If it fails, the rows are not returned.
  VELKOR_TRY(check_deleted_nodes_detached(run));
  return rows;
}

}  // namespace velkor::query::write
