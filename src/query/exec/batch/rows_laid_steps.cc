// Binding Expands listed by the node table's rows (rows_laid_steps.h).
#include "query/exec/batch/rows_laid_steps.h"

#include "core/switches.h"

namespace velkor::query::batch {

bool expand_by_rows_enabled() { return core::switch_on("VELKOR_EXPAND_BY_ROWS"); }

void mark_steps_by_rows(Pipeline& pipe) {
  const bool on = expand_by_rows_enabled();
  for (Stage& stage : pipe.stages) {
    if (!stage.expand) continue;
    ExpandStage& e = *stage.expand;
    const plan::Expand& op = *e.op;
    // Binding its relationships, or folding them one by one (a slice fold
    // reads its slices by rows itself).
    const bool binds = !e.counts_only || (e.folds() && !e.slice_fold);
    e.by_rows = on && binds && e.closing_step == nullptr && op.types && op.types->size() == 1 &&
                op.direction != plan::Direction::kBoth;
  }
}

}  // namespace velkor::query::batch
