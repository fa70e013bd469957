// var_expand_fits: the forms a variable-length Expand may take
// (var_expand_fits.h).
#include "query/exec/batch/var_expand_fits.h"

#include <algorithm>

#include "core/switches.h"
#include "query/exec/batch/var_expand_rows.h"

namespace velkor::query::batch {

// An undirected step is refused because breadth-first search could go back over the relationship
// it came by: with a single a-b, it would report a as an end after 2 hops, though no walk may take
// that relationship twice. A lower bound from a parameter is refused because its value isn't known
// here and could be above 1.
bool ends_found_breadth_first(const plan::Expand& op) {
  return op.range && op.direction != plan::Direction::kBoth && !op.range->min_parameter && op.range->min <= 1;
}

bool walked_rels_unread(const Pipeline& pipe, size_t at, const std::vector<std::vector<uint8_t>>& reads,
                        const std::vector<uint8_t>& sink_reads) {
  // Stage `at` must hold a variable-length Expand. A slot past the end of a read list counts as
  // unread.
  const size_t rel = pipe.stages[at].var_expand->rel;
  auto reads_rel = [rel](const std::vector<uint8_t>& r) { return rel < r.size() && r[rel] != 0; };
  if (reads_rel(sink_reads)) return false;
  for (size_t s = at + 1; s < pipe.stages.size(); ++s) {
    if (reads_rel(reads[s])) return false;
  }
  return true;
}

bool walk_counts_fit(const Pipeline& pipe, size_t at, const std::vector<std::vector<uint8_t>>& reads,
                     const std::vector<uint8_t>& sink_reads) {
  return walk_counts_enabled() && walked_rels_unread(pipe, at, reads, sink_reads);
}

bool ends_by_values_enabled() { return core::switch_on("VELKOR_ENDS_BY_VALUES"); }

void leave_distinct_ends_to_pipeline(const Pipeline& pipe, FusedChoices& choices) {
  if (!pipe.aggregate || !ends_by_values_enabled()) return;
  const void* op = pipe.aggregate->op;
  if (!fused_holds(choices, op, FusedOperator::kPathCount)) return;
  const bool distinct_ends = std::any_of(pipe.stages.begin(), pipe.stages.end(), [](const Stage& s) {
    return s.var_expand && !s.var_expand->counts_walks;
  });
  if (!distinct_ends) return;
  std::vector<FusedChoice>& kept = choices[op];
  kept.erase(std::remove_if(kept.begin(), kept.end(),
                            [](const FusedChoice& c) { return c.op == FusedOperator::kPathCount; }),
             kept.end());
  // An aggregation left without a choice loses its entry, so the map keeps no empty list.
  if (kept.empty()) choices.erase(op);
}

}  // namespace velkor::query::batch
