// File: query/exec/walker/live_variables.h
//
// Which bindings the rows of each operator must keep: those that some
// operator above reads, or that reach the statement's result. A row is
// copied once per row an expansion, an UNWIND, a cross product or an
// optional match makes of it, so a binding nothing reads any more (the
// list an UNWIND walked, a node a later clause no longer names) is dropped
// before the copies, not carried into each of them.
//
//   LiveVariables live = live_variables(plan);
//   if (const plan::NameSet* kept = live.after(*op.input)) drop_dead_bindings(rows, *kept);
//
// The analysis errs on keeping: an operator whose reads it cannot name
// (an expression holding a pattern or a subquery, a write, a subplan, a
// de-duplication of whole rows) keeps every binding beneath it, and the
// root keeps everything (its rows are the statement's result). Dropping
// is never needed for an answer, only for memory and copying.
//
// The map holds pointers into the plan, which must outlive it unchanged.
// Pure; one per run.
#pragma once

#include <unordered_map>

#include "query/exec/row.h"
#include "query/exec/walker/walker.h"

namespace velkor::query::walker {

class LiveVariables {
 public:
  // The names the rows that `node` gives must keep; null: all of them
  // (also for a node outside the analysed plan).
  const plan::NameSet* after(const plan::LogicalPlan& node) const {
    auto it = kept_.find(&node);
    return it == kept_.end() ? nullptr : &it->second;
  }

 private:
  friend LiveVariables live_variables(const plan::LogicalPlan& root);
  std::unordered_map<const plan::LogicalPlan*, plan::NameSet> kept_;
};

LiveVariables live_variables(const plan::LogicalPlan& root);

// Whether `row` binds a name outside `kept`.
bool has_dead_bindings(const Row& row, const plan::NameSet& kept);
// The bindings of `row` inside `kept`, copied.
Row copy_live_bindings(const Row& row, const plan::NameSet& kept);
// Drops from every row the bindings outside `kept`. Rows of one operator
// have one shape: when the first has nothing to drop, none is looked at.
void drop_dead_bindings(Rows& rows, const plan::NameSet& kept);

}  // namespace velkor::query::walker
