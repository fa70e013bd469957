// File: query/exec/walker/cycle_count_plan.h
//
// CycleCount and CliqueCount: the counts the cycle view answers
// (cycle_count.h), chosen when the physical plan is made from the logical
// plan alone and named by EXPLAIN; the row executor runs them where the
// physical plan names them. Which forms they take is said in
// cycle_count.h.
//
// Thread safety: the plans are immutable.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "query/exec/walker/cycle_count_graph.h"
#include "query/plan/logical_plan.h"

namespace velkor::query::walker {

// A directed triangle or four-cycle over a whole label.
struct CycleCountPlan {
  uint32_t steps = 0;
  // Per step, whether it runs against the chain (right to left).
  std::vector<bool> backward;
  std::optional<std::string> label;
  std::optional<std::vector<std::string>> types;  // each once; none: every type
};

// The comma-separated 4-clique of a count(*) MultiwayJoin.
struct CliqueCountPlan {
  std::optional<std::string> label;
  std::optional<std::vector<std::string>> types;  // each once; none: every type
  CycleCountGraph::Placements placements;
};

// The cycle count `op` is, or none for another form.
std::optional<CycleCountPlan> cycle_count_of(const plan::Aggregate& op);
// The clique count `join` (under a count) is, or none for another form.
std::optional<CliqueCountPlan> clique_count_of(const plan::MultiwayJoin& join);

}  // namespace velkor::query::walker
