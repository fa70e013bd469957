// File: query/exec/factor/closing_count.h
//
// ClosingCount: count(*) over a cycle's closing step, by intersecting
// partner lists instead of listing the rows the last two steps make.
//
// It answers an Aggregate whose aggregates are all count(*), without
// grouping keys, over
//   [uniqueness Filters of the closing step] ExpandInto `closing`
//   [uniqueness Filters of the lower step]   Expand `lower` (one hop)
//   `below`
// where `closing` runs from the node `lower` binds back to a node bound in
// `below` (closes_cycle): every row of `below` binding source s and
// closing target a adds, per node d that is both a partner of s over
// `lower` and a node from which `closing` reaches a, the pairs of
// relationships s-d and d-a that the steps' types and directions allow,
// less the pairs that reuse a relationship the uniqueness Filters keep
// apart. Neither step may test properties and `lower` binds no path; the
// rest of the pattern (any length below, any labels, directions and types)
// is `below`'s, run by the executor as any plan.
//
// Chosen when the physical plan is made (closing_count_of, from the
// logical plan alone) and shown by EXPLAIN as "ClosingCount"; both
// executors run it where the physical plan names it.
//
// Thread safety: a ClosingCount is immutable; a ClosingCounter is one
// run's, on one thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/node_id.h"
#include "core/result.h"
#include "query/exec/exec_error.h"
#include "query/exec/factor/factorized_table.h"
#include "query/exec/factor/multiway_join_partners.h"
#include "query/plan/logical_plan.h"

namespace velkor::query::walker {

class Walker;

struct ClosingCount {
  const plan::Expand* closing = nullptr;
  const plan::Expand* lower = nullptr;
  // The plan whose rows the count runs over (the input of `lower`).
  const plan::LogicalPlan* below = nullptr;
  // Relationship variables bound in `below` that `lower`'s relationship,
  // and `closing`'s, must differ from.
  std::vector<std::string> lower_apart;
  std::vector<std::string> closing_apart;
  // Whether `closing`'s relationship must differ from `lower`'s.
  bool closing_apart_from_lower = false;
};

// The count `op` is, when its plan has the form above; none otherwise.
// Reads the plan only.
std::optional<ClosingCount> closing_count_of(const plan::Aggregate& op);

// Sums the count over the rows of tables of `below`, one table after
// another (a large `below` may come in parts). What it learns of the
// storage (which partners end a row, the closing lists of the last
// target) lasts from one table to the next. Which nodes end a row of a
// step is asked node by node while few were asked, then found by one
// scan of its target's label (every node without one), held as ids for
// the whole count.
class ClosingCounter {
 public:
  ClosingCounter(Walker& w, const ClosingCount& plan);

  // Adds the count over `table`'s leaves. Tests the deadline as it goes.
  std::optional<ExecError> add(const FactorizedTable& table);

  // Whether add_expanded takes `step`, the one-hop Expand under the
  // closing count's `below` (with `filters` between): one type, one
  // direction, no property test, binding the lower step's source, its
  // Filters keeping its relationship apart only.
  bool expands_by_ids(const plan::Expand& step, const std::vector<const plan::Filter*>& filters) const;
  // Adds the count over the rows `step` makes from `table`'s leaves,
  // without making them: each leaf's partners over `step` are read as ids
  // together, and each stands for the row binding it (its relationship is
  // its type and ends). REQUIRES: expands_by_ids(step, filters).
  std::optional<ExecError> add_expanded(const FactorizedTable& table, const plan::Expand& step,
                                        const std::vector<const plan::Filter*>& filters);
  uint64_t total() const { return total_; }

 private:
  struct Leaf;
  core::Result<uint64_t, ExecError> add_leaf(const Leaf& leaf);
  // Whether each of `ascending` ends a row of `step` (storage holds it,
  // with the target's labels).
  core::Result<std::vector<bool>, ExecError> ends_rows(const plan::Expand& step,
                                                       const std::vector<core::NodeId>& ascending);
  // Those nodes, ascending, from one scan of the target's label(s).
  core::Result<std::vector<core::NodeId>, ExecError> ending_nodes(const plan::Expand& step);
  // The relationships of `step` between `from` and `to`, each as its
  // type's position, source and target; a self-loop of an undirected step
  // once.
  struct Rel {
    size_t type;
    core::NodeId src;
    core::NodeId dst;
    friend bool operator==(const Rel&, const Rel&) = default;
  };
  core::Result<std::vector<Rel>, ExecError> rels(const plan::Expand& step, const std::vector<std::string>& types,
                                                  const core::NodeId& from, const core::NodeId& to);
  core::Result<uint64_t, ExecError> step_count(const plan::Expand& step, const std::vector<std::string>& types,
                                               const core::NodeId& from, const core::NodeId& to);
  core::Result<uint64_t, ExecError> exact_pairs(const Leaf& leaf, const core::NodeId& d);

  Walker& w_;
  const ClosingCount& plan_;
  std::vector<std::string> lower_types_;
  std::vector<std::string> closing_types_;
  // One relationship per partner: one type, one direction.
  bool lower_single_ = false;
  bool closing_single_ = false;
  std::unordered_map<const plan::Expand*, std::vector<core::NodeId>> ending_nodes_;
  std::unordered_map<const plan::Expand*, uint64_t> asked_;
  // The lower step's lists of one type and direction: spans into the
  // adjacency block from the first read where it alone decides them.
  MultiwayPartners lower_partners_;
  std::vector<core::NodeId> lower_buffer_;
  std::optional<core::NodeId> closing_of_;
  std::vector<core::NodeId> closing_list_;
  std::vector<core::NodeId> met_;
  uint64_t total_ = 0;
};

// The row executor's form: the count row of `op` when the physical plan
// chose a ClosingCount for it (Walker::closing_count_for) and the step
// under `below` is read as ids (ClosingCounter::expands_by_ids), so that
// only that step's input rows are held; none otherwise.
std::optional<core::Result<std::vector<Row>, ExecError>> closing_count_rows(Walker& w, const plan::Aggregate& op,
                                                                            const Row* outer);

}  // namespace velkor::query::walker
