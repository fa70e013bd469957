// Relationship uniqueness: within one MATCH clause (all its comma-separated
// patterns) no two steps bind the same relationship. Steps that could share
// one get names, so that a Filter above the later step's Expand can compare
// what the two bound; steps that cannot (different types, or a range that
// walks no hop) are left alone and cost nothing.

#include <algorithm>

#include "query/plan/internal/lowering.h"

namespace velkor::query::plan {
namespace {

bool may_walk_a_hop(const RelationshipPattern& rel) {
  if (!rel.range) return true;
  const RangeBound& upper = rel.range->upper;
  return upper.kind == RangeBound::Kind::kParameter || upper.value >= 1;
}

bool types_meet(const std::vector<Ident>& a, const std::vector<Ident>& b) {
  if (a.empty() || b.empty()) return true;
  return std::any_of(a.begin(), a.end(), [&](const Ident& x) {
    return std::any_of(b.begin(), b.end(), [&](const Ident& y) { return x.text == y.text; });
  });
}

}  // namespace

bool may_share_relationship(const RelationshipPattern& a, const RelationshipPattern& b) {
  return may_walk_a_hop(a) && may_walk_a_hop(b) && types_meet(a.types, b.types);
}

void name_shared_relationships(const std::vector<PatternChain*>& chains, BindingScope& scope,
                               ClauseRelationships& clause) {
  std::vector<RelationshipPattern*> steps;
  for (PatternChain* chain : chains) {
    for (PatternStep& step : chain->steps) steps.push_back(&step.relationship);
  }
  for (size_t i = 0; i < steps.size(); ++i) {
    for (size_t j = 0; j < steps.size(); ++j) {
      if (j == i || !may_share_relationship(*steps[i], *steps[j])) continue;
      clause.shared.insert(steps[i]);
      // A range is told apart by its walk, named when it is lowered.
      if (!steps[i]->variable && !steps[i]->range) {
        steps[i]->variable = Ident{"__anon_r" + std::to_string(scope.anon_counter++), steps[i]->span, false};
      }
      break;
    }
  }
}

}  // namespace velkor::query::plan
