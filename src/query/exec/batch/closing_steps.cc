// mark_closing_steps: Expands narrowed to the partners a link test above
// keeps.
#include "query/exec/batch/closing_steps.h"

#include "query/exec/walker/expand_into.h"

namespace velkor::query::batch {
namespace {

// How link test `link` closes Expand `expand`, when it does: between the
// Expand's target and a node bound below the Expand (variables are
// numbered in the order they are bound, the Expand's relationship first).
struct Closing {
  size_t node = 0;
  bool from_node = false;
};

std::optional<Closing> closing_of(const ExpandStage& expand, const LinkTestStage& link) {
  if (link.source == link.target) return std::nullopt;
  if (link.source == expand.target && link.target < expand.rel) return Closing{link.target, false};
  if (link.target == expand.target && link.source < expand.rel) return Closing{link.source, true};
  return std::nullopt;
}

// Whether every row the Expand drops for `link` the test would drop too.
bool narrows(const LinkTestStage& link) {
  if (!link.anti) return true;
  // A NOT predicate keeps a row whose only link is a relationship the row
  // binds already; a predicate's step is never held apart, but check.
  return link.op != nullptr && link.apart.empty();
}

}  // namespace

bool closes_exactly(const ExpandStage& expand, const LinkTestStage& link) {
  return walker::closing_cycles_on() && link.op != nullptr && !link.binds && link.apart.empty() &&
         closing_of(expand, link).has_value();
}

void mark_closing_steps(Pipeline& pipe) {
  if (!walker::closing_cycles_on()) return;
  for (size_t s = 0; s < pipe.stages.size(); ++s) {
    if (!pipe.stages[s].expand) continue;
    ExpandStage& expand = *pipe.stages[s].expand;
    if ((expand.counts_only && !expand.counts_closing) || expand.op->range) continue;
    LinkTestStage* chosen = nullptr;
    std::optional<Closing> how;
    for (size_t t = s + 1; t < pipe.stages.size() && (pipe.stages[t].filter || pipe.stages[t].link_test); ++t) {
      if (!pipe.stages[t].link_test) continue;
      LinkTestStage& link = *pipe.stages[t].link_test;
      std::optional<Closing> closing = closing_of(expand, link);
      if (!closing || !narrows(link)) continue;
      if (chosen == nullptr || (chosen->anti && !link.anti)) {
        chosen = &link;
        how = closing;
      }
    }
    if (chosen == nullptr) continue;
    expand.closing_step = chosen->step;
    expand.closing_node = how->node;
    expand.closing_from_node = how->from_node;
    expand.closing_anti = chosen->anti;
    // A pattern predicate's rows are the Expand's exactly (existence of a
    // link of its types and direction, nothing held apart); an ExpandInto
    // of the pattern still makes its rows per relationship.
    chosen->decided_below = chosen->op != nullptr;
  }
}

}  // namespace velkor::query::batch
