// Counting one typed, directed relationship pattern between two bare nodes
// needs no node at all: the stored relationship keys of the types answer it.
#include "query/optimize/passes.h"
#include "query/optimize/rewrite_support.h"

namespace velkor::query::passes {
namespace {

std::optional<plan::EdgeTypeCount> match_count(const plan::Aggregate& aggregate) {
  if (!aggregate.keys.empty() || aggregate.aggregates.size() != 1) return std::nullopt;
  const plan::AggregateEntry& entry = aggregate.aggregates.front();
  if (entry.function != plan::AggregateFunction::kCount) return std::nullopt;
  const auto* expand = aggregate.input->as<plan::Expand>();
  if (expand == nullptr || expand->optional || expand->target_bound || expand->path_variable || expand->range ||
      !expand->target_labels.empty() || expand->shortest != plan::ShortestMode::kNone ||
      expand->direction == plan::Direction::kBoth || !expand->types || expand->types->empty() ||
      !expand->rel_properties.empty() || !expand->target_properties.empty()) {
    return std::nullopt;
  }
  if (entry.argument) {
    const std::string* name = variable_name(*entry.argument);
    if (!expand->rel_variable || name == nullptr || *name != *expand->rel_variable) return std::nullopt;
  }
  const auto* scan = expand->input->as<plan::NodeScan>();
  if (scan == nullptr || scan->label || !scan->predicates.empty() || scan->variable != expand->source) {
    return std::nullopt;
  }
  // A pattern whose two ends are one variable counts only self loops.
  if (expand->target == expand->source) return std::nullopt;
  return plan::EdgeTypeCount{*expand->types, entry.alias};
}

void rewrite(LogicalPlan& node) {
  switch (node.kind()) {
    case plan::PlanKind::kProject:
    case plan::PlanKind::kTopN:
    case plan::PlanKind::kDistinct:
      rewrite(*node.children().front());
      return;
    case plan::PlanKind::kAggregate:
      if (auto count = match_count(*node.as<plan::Aggregate>())) node = LogicalPlan(std::move(*count));
      return;
    default:
      return;
  }
}

}  // namespace

LogicalPlan rewrite_edge_type_count(LogicalPlan plan) {
  rewrite(plan);
  return plan;
}

}  // namespace velkor::query::passes
