// File: query/exec/walker/plan_facts.h
//
// PlanFacts: what the row executor works out from a plan alone before it
// runs it (which variables' values it reads, which properties of each,
// which bindings each operator's rows keep). They depend on nothing but
// the plan, so a plan run again and again (a cached statement's) keeps
// them instead of walking itself anew at every run.
//
//   auto facts = walker::plan_facts(plan);  // once per plan
//   auto rows = walker::execute(plan, snapshot, params, used, facts);
//
// The facts hold pointers into the plan, which must outlive them
// unchanged. Immutable once made; shared by any number of runs at once.
#pragma once

#include <memory>
#include <optional>

#include "query/exec/walker/live_variables.h"
#include "query/exec/walker/walker.h"
#include "query/optimize/passes.h"

namespace velkor::storage {
class Snapshot;
}

namespace velkor::query::batch {
struct PhysicalPlan;
}

namespace velkor::query::walker {

struct PlanFacts {
  plan::NameSet value_used;             // plan_value_used_variables
  passes::RequiredProperties required;  // passes::collect_required_properties
  LiveVariables live;                   // live_variables
  // The parts of the plan that run on column batches and its fused
  // operators (plan_facts chooses the fused operators alone when none is
  // given).
  std::shared_ptr<const batch::PhysicalPlan> physical;
};

std::shared_ptr<const PlanFacts> plan_facts(const plan::LogicalPlan& plan,
                                            std::shared_ptr<const batch::PhysicalPlan> physical = nullptr);

// walker::execute with the plan's facts made beforehand.
RowsResult execute(const plan::LogicalPlan& plan, const storage::Snapshot& snapshot, const Params& params,
                   const plan::NameSet& used_variables, const std::shared_ptr<const PlanFacts>& facts);

// The rows of a plan whose root is a projection that the row executor
// makes as cells alone (the projection of an expansion's two ends), in the
// order of the projection's items, which name no column twice; none for
// any other plan (execute makes its rows). Under the same limits as
// execute.
std::optional<CellsResult> execute_cells(const plan::LogicalPlan& plan, const storage::Snapshot& snapshot,
                                         const Params& params, const plan::NameSet& used_variables,
                                         const std::shared_ptr<const PlanFacts>& facts);

}  // namespace velkor::query::walker
