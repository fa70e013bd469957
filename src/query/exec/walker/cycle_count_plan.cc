// Which counts the cycle view answers, read from the plan alone when the
// physical plan is made.
#include "query/exec/walker/cycle_count_plan.h"

#include <algorithm>
#include <set>
#include <utility>

#include "query/exec/walker/property_predicates.h"
#include "query/plan/plan_utils.h"

namespace velkor::query::walker {
namespace {

// An empty label list matches only an absent label, and two or more labels never match, since a
// plan carries at most one label.
bool same_labels(const std::vector<std::string>& labels, const std::optional<std::string>& label) {
  if (labels.empty()) return !label;
  return labels.size() == 1 && label && labels.front() == *label;
}

// Walks the plan from the aggregate's input down to the node scan, gathering steps and
// relationship inequalities, then checks the steps in pattern order. The first thing that does not
// fit gives none, so nothing half matched is returned. Grouping keys are refused because the
// answer is a single total.
std::optional<CycleCountPlan> match_shape(const plan::Aggregate& op) {
  if (!op.keys.empty() || op.aggregates.empty()) return std::nullopt;
  std::vector<const plan::Expand*> expands;  // last step first
  std::vector<std::pair<std::string, std::string>> apart;
  const plan::LogicalPlan* x = op.input.get();
  while (true) {
    // Filters may sit between any two steps. Each conjunct must do nothing but keep relationships
    // apart; a property test such as b.i >= 0 would change the count and ends the match.
    if (const auto* filter = x->as<plan::Filter>()) {
      std::vector<const Expr*> parts;
      conjuncts(filter->predicate, parts);
      for (const Expr* conjunct : parts) {
        auto group = plan::distinct_relationship_names(*conjunct);
        if (!group) return std::nullopt;
        for (const std::string& a : *group) {
          for (const std::string& b : *group) {
            // Pairs are stored smaller name first, as the later lookup asks for them: a group r1,
            // r2, r3 gives (r1, r2), (r1, r3) and (r2, r3).
            if (a < b) apart.emplace_back(a, b);
          }
        }
      }
      x = filter->input.get();
      continue;
    }
    const auto* expand = x->as<plan::Expand>();
    if (expand == nullptr) break;
    expands.push_back(expand);
    x = expand->input.get();
  }
  const auto* scan = x->as<plan::NodeScan>();
  if (scan == nullptr || !scan->predicates.empty()) return std::nullopt;
  const size_t steps = expands.size();
  if (steps != 3 && steps != 4) return std::nullopt;
  std::reverse(expands.begin(), expands.end());
  CycleCountPlan shape;
  shape.steps = static_cast<uint32_t>(steps);
  shape.label = scan->label;
  const plan::Expand& first = *expands.front();
  // Holds the chain's node names, to refuse a node met twice and, later, to recognise the argument
  // of count(x).
  std::set<std::string> seen{scan->variable};
  std::vector<std::string> relationships;
  // Sets make the comparison blind to order and repeats, so A|B on one step equals B|A on another.
  std::set<std::string> types;
  if (first.types) types.insert(first.types->begin(), first.types->end());
  std::string at = scan->variable;
  for (size_t i = 0; i < steps; ++i) {
    const plan::Expand& e = *expands[i];
    const bool last = i + 1 == steps;
    // The last test makes the steps one chain: each must start at the node the previous one
    // reached, so a branch from an earlier node is refused.
    if (e.range || e.optional || e.shortest != plan::ShortestMode::kNone || e.path_variable ||
        !e.rel_properties.empty() || !e.target_properties.empty() || e.direction == plan::Direction::kBoth ||
        e.types.has_value() != first.types.has_value() || e.source != at) {
      return std::nullopt;
    }
    if (e.types && std::set<std::string>(e.types->begin(), e.types->end()) != types) return std::nullopt;
    // Without a name, the relationship could not be looked up among the pairs kept apart.
    if (!e.rel_variable) return std::nullopt;
    relationships.push_back(*e.rel_variable);
    shape.backward.push_back(e.direction == plan::Direction::kIncoming);
    if (last) {
      // Back to the source; a label on it here is a test of the source.
      if (!e.target_bound || e.target != scan->variable) return std::nullopt;
      if (!e.target_labels.empty() && !same_labels(e.target_labels, shape.label)) return std::nullopt;
    } else {
      // An inner node must be new and carry the scan's label, as one label stands for the whole
      // shape.
      if (e.target_bound || !seen.insert(e.target).second || !same_labels(e.target_labels, shape.label)) {
        return std::nullopt;
      }
    }
    at = e.target;
  }
  // Every two relationships kept apart.
  for (size_t i = 0; i < relationships.size(); ++i) {
    // Three pairs for a triangle, six for a four-cycle. Steps from separate MATCH clauses may
    // share a relationship, so a pair with no inequality in the plan means other rows than the
    // ones counted here.
    for (size_t j = i + 1; j < relationships.size(); ++j) {
      const auto pair = std::minmax(relationships[i], relationships[j]);
      if (pair.first == pair.second) return std::nullopt;
      if (std::find(apart.begin(), apart.end(), std::pair(pair.first, pair.second)) == apart.end()) {
        return std::nullopt;
      }
    }
  }
  // Counts of rows, or of a chain node (never null in a row).
  for (const plan::AggregateEntry& entry : op.aggregates) {
    if (entry.function != plan::AggregateFunction::kCount || entry.distinct) return std::nullopt;
    if (!entry.argument) continue;
    const auto* variable = entry.argument->as<VariableExpr>();
    if (variable == nullptr || !seen.contains(variable->name.text)) return std::nullopt;
  }
  // Steps that turn are taken for a triangle only (each pair of its nodes
  // one relationship).
  const bool turns = std::find(shape.backward.begin(), shape.backward.end(), !shape.backward.front()) !=
                     shape.backward.end();
  if (turns && steps != 3) return std::nullopt;
  if (first.types) shape.types.emplace(types.begin(), types.end());
  return shape;
}

}  // namespace

std::optional<CycleCountPlan> cycle_count_of(const plan::Aggregate& op) { return match_shape(op); }

// Takes four nodes under one label joined by six relationships of the same types, each with a
// direction; anything else gives none.
std::optional<CliqueCountPlan> clique_count_of(const plan::MultiwayJoin& join) {
  if (join.vars.size() != 4 || join.relations.size() != 6) return std::nullopt;
  const std::optional<std::string>& label = join.vars.front().label;
  for (const plan::MultiwayVar& var : join.vars) {
    if (!var.predicates.empty() || var.label != label) return std::nullopt;
  }
  const plan::MultiwayRelation& first = join.relations.front();
  std::set<std::string> types;
  if (first.types) types.insert(first.types->begin(), first.types->end());
  CliqueCountPlan out;
  out.label = label;
  CycleCountGraph::Placements& placements = out.placements;
  bool pairs[4][4] = {};
  for (size_t r = 0; r < 6; ++r) {
    const plan::MultiwayRelation& rel = join.relations[r];
    // The range tests come before `pairs` is indexed, and the types are dereferenced only once
    // both sides are known to have them or not alike.
    if (rel.direction == plan::Direction::kBoth || rel.from >= 4 || rel.to >= 4 || rel.from == rel.to ||
        rel.types.has_value() != first.types.has_value() ||
        (rel.types && std::set<std::string>(rel.types->begin(), rel.types->end()) != types)) {
      return std::nullopt;
    }
    const uint32_t lo = std::min(rel.from, rel.to), hi = std::max(rel.from, rel.to);
    // Four nodes have six unordered pairs, so six relationships with no pair repeated cover them
    // all, and no separate completeness check is needed.
    if (pairs[lo][hi]) return std::nullopt;
    pairs[lo][hi] = true;
    // A right-to-left relationship runs from `to` to `from`.
    const bool forward = rel.direction == plan::Direction::kOutgoing;
    // Stored as (start, end) in arrow direction: from 2, to 0, right to left becomes {0, 2}.
    placements[r] = {static_cast<uint8_t>(forward ? rel.from : rel.to), static_cast<uint8_t>(forward ? rel.to : rel.from)};
  }
  if (first.types) out.types.emplace(types.begin(), types.end());
  return out;
}

}  // namespace velkor::query::walker
