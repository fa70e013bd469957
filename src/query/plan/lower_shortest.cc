// shortestPath and allShortestPaths: the search runs between each pair of
// ends. Both ends are bound first, each with the labels and properties the
// pattern writes for it (an end not bound yet is scanned and joined like
// any start node), and the search then aims at the bound target. Testing a
// target's properties only after the search would keep the nearest node of
// the target's label and then drop it, losing the pair the query asked for.

#include "query/plan/internal/lowering.h"

namespace velkor::query::plan {
namespace {

// The node pattern with its labels and properties taken off: they are
// tested where the node is bound.
NodePattern name_only(const NodePattern& node) {
  NodePattern bare = node;
  bare.labels = LabelExpr{};
  bare.properties = PatternProperties{};
  return bare;
}

PatternChain lone_node(const NodePattern& node) {
  PatternChain chain;
  chain.start = node;
  chain.span = node.span;
  return chain;
}

}  // namespace

Lowered<LogicalPlan> lower_shortest_pattern(const PatternChain& chain, PlanSoFar plan, bool optional,
                                            ShortestMode mode, BindingScope& scope) {
  const NodePattern& target = chain.steps.front().node;
  VELKOR_ASSIGN_OR_RETURN(LogicalPlan ends,
                          lower_pattern(lone_node(chain.start), std::move(plan), optional, ShortestMode::kNone,
                                        scope, nullptr, true));
  VELKOR_ASSIGN_OR_RETURN(ends, lower_pattern(lone_node(target), std::move(ends), optional, ShortestMode::kNone,
                                              scope, nullptr, true));
  PatternChain search = chain;
  search.start = name_only(chain.start);
  search.steps.front().node = name_only(target);
  return lower_pattern(search, std::move(ends), optional, mode, scope);
}

}  // namespace velkor::query::plan
