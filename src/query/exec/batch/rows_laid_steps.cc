// Binding Expands listed by the node table's rows (rows_laid_steps.h).
#include "query/exec/batch/rows_laid_steps.h"

#include <algorithm>

#include "core/switches.h"

namespace velkor::query::batch {

bool expand_by_rows_enabled() { return core::switch_on("VELKOR_EXPAND_BY_ROWS"); }

void mark_steps_by_rows(Pipeline& pipe) {
  const bool on = expand_by_rows_enabled();
  for (Stage& stage : pipe.stages) {
    if (!stage.expand) continue;
    ExpandStage& e = *stage.expand;
    const plan::Expand& op = *e.op;
    // Its relationship's properties read: the columns are read at all.
    const bool reads_rel = std::any_of(pipe.properties.begin(), pipe.properties.end(),
                                       [&](const PropertyRef& ref) { return ref.var == e.rel; });
    e.by_rows = on && !e.counts_only && e.closing_step == nullptr && reads_rel && op.types &&
                op.types->size() == 1 && op.direction != plan::Direction::kBoth;
  }
}

}  // namespace velkor::query::batch
