// var_expand_fits: the forms a variable-length Expand may take
// (var_expand_fits.h).
#include "query/exec/batch/var_expand_fits.h"

#include "query/exec/batch/var_expand_rows.h"

namespace velkor::query::batch {

bool ends_found_breadth_first(const plan::Expand& op) {
  return op.range && op.direction != plan::Direction::kBoth && !op.range->min_parameter && op.range->min <= 1;
}

bool walk_counts_fit(const Pipeline& pipe, size_t at, const std::vector<std::vector<uint8_t>>& reads,
                     const std::vector<uint8_t>& sink_reads) {
  if (!walk_counts_enabled()) return false;
  const size_t rel = pipe.stages[at].var_expand->rel;
  auto reads_rel = [rel](const std::vector<uint8_t>& r) { return rel < r.size() && r[rel] != 0; };
  if (reads_rel(sink_reads)) return false;
  for (size_t s = at + 1; s < pipe.stages.size(); ++s) {
    if (reads_rel(reads[s])) return false;
  }
  return true;
}

}  // namespace velkor::query::batch
