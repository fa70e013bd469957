// FOREACH: the body once per element, each element seeing the values the
// previous element's body gave the outer bindings.
#include "query/exec/value_semantics.h"
#include "query/exec/write/write_ops.h"

namespace velkor::query::write {

// Runs a FOREACH body by recursing through its plan, once per list element. execute_write_body
// first runs an operator's input, down to the leaf that yields the outer row, then applies the
// operator to each resulting row; a nested FOREACH comes back to foreach_elements. Between
// elements a working row carries the outer bindings forward, and it is discarded at the end, so
// callers get only the staged writes and a status.
CheckResult foreach_elements(WriteRun& run, const core::RuntimeList& elements, const plan::Foreach& op,
                             const Row& row) {
  Row working = row;
  for (const core::RuntimeValue& element : elements) {
    VELKOR_TRY(deadline_check());
    // A fresh copy per element keeps names the body introduces out of `working`, so the next
    // element's CREATE finds its variable unbound and creates again.
    Row iteration = working;
    row_bind(iteration, op.variable, element);
    VELKOR_ASSIGN_OR_RETURN(Rows produced, execute_write_body(run, *op.body, iteration));
    VELKOR_TRY(staged_check(run));
    if (produced.empty()) continue;
    // When the body yields several rows, as a MERGE with three matches does, only the last one's
    // bindings carry over.
    const Row& last = produced.back();
    // Only names already in `working` are updated. With n.c at 0 and a body of SET n.c = n.c + 1,
    // three elements read 0, 1 and 2.
    for (auto& [name, value] : working) {
      auto it = last.find(name);
      if (it != last.end()) value = it->second;
    }
  }
  return kDone;
}

// Each operator's input is complete before its own writes start: in CREATE followed by SET, every
// row is created before the first is set.
RowsResult execute_write_body(WriteRun& run, const plan::LogicalPlan& body, const Row& outer) {
  using plan::PlanKind;
  switch (body.kind()) {
    case PlanKind::kEmpty:
    case PlanKind::kArgument:
      return Rows{outer};
    case PlanKind::kCreate: {
      const auto& op = *body.as<plan::Create>();
      VELKOR_ASSIGN_OR_RETURN(Rows input, execute_write_body(run, *op.input, outer));
      Rows out;
      for (Row& row : input) {
        VELKOR_TRY(deadline_check());
        VELKOR_ASSIGN_OR_RETURN(Row created, write_create(run, op.elements, std::move(row)));
        out.push_back(std::move(created));
      }
      return out;
    }
    case PlanKind::kMerge: {
      const auto& op = *body.as<plan::Merge>();
      VELKOR_ASSIGN_OR_RETURN(Rows input, execute_write_body(run, *op.input, outer));
      Rows out;
      for (Row& row : input) {
        // One input row may give several rows. Rows are merged in turn, each against the staged
        // state, so a later row can match what an earlier one created.
        VELKOR_ASSIGN_OR_RETURN(Rows merged, write_merge(run, op, row));
        for (Row& r : merged) out.push_back(std::move(r));
      }
      return out;
    }
    case PlanKind::kSet: {
      const auto& op = *body.as<plan::Set>();
      VELKOR_ASSIGN_OR_RETURN(Rows input, execute_write_body(run, *op.input, outer));
      Rows out;
      for (Row& row : input) {
        VELKOR_ASSIGN_OR_RETURN(Row set, apply_set_items(run, op.items, std::move(row)));
        out.push_back(std::move(set));
      }
      return out;
    }
    case PlanKind::kRemove: {
      const auto& op = *body.as<plan::Remove>();
      VELKOR_ASSIGN_OR_RETURN(Rows input, execute_write_body(run, *op.input, outer));
      Rows out;
      for (Row& row : input) {
        VELKOR_ASSIGN_OR_RETURN(Row removed, write_remove(run, op.items, std::move(row)));
        out.push_back(std::move(removed));
      }
      return out;
    }
    case PlanKind::kDelete: {
      const auto& op = *body.as<plan::Delete>();
      VELKOR_ASSIGN_OR_RETURN(Rows input, execute_write_body(run, *op.input, outer));
      for (const Row& row : input) VELKOR_TRY(write_delete(run, op, row));
      return input;
    }
    case PlanKind::kForeach: {
      const auto& op = *body.as<plan::Foreach>();
      VELKOR_ASSIGN_OR_RETURN(Rows input, execute_write_body(run, *op.input, outer));
      for (const Row& row : input) {
        VELKOR_ASSIGN_OR_RETURN(core::RuntimeValue list, eval_expr(run, op.list, row));
        // A null list means no iterations, not an error; the row still stays in the returned
        // input.
        if (list.is_null()) continue;
        const auto* items = list.get_if<core::RuntimeList>();
        if (items == nullptr) {
          return core::Err(ExecError::runtime(std::string("FOREACH requires a list; got ") + type_name(list)));
        }
        VELKOR_TRY(foreach_elements(run, *items, op, row));
      }
      return input;
    }
    default:
      return core::Err(ExecError::runtime("operator `" + std::string(plan::operator_name(body)) +
                                          "` is not allowed in a FOREACH body"));
  }
}

}  // namespace velkor::query::write
