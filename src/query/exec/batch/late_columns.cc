// late_columns: which Expands may read their type's columns once many
// sources are met (late_columns.h).
#include "query/exec/batch/late_columns.h"

#include <algorithm>

#include "core/switches.h"

namespace velkor::query::batch {

bool late_columns_enabled() { return core::switch_on("VELKOR_LATE_COLUMNS"); }

void mark_late_columns(Pipeline& pipe) {
  const bool enabled = late_columns_enabled();
  for (Stage& stage : pipe.stages) {
    if (!stage.expand) continue;
    ExpandStage& e = *stage.expand;
    const bool reads_relationship = std::any_of(pipe.properties.begin(), pipe.properties.end(),
                                                [&](const PropertyRef& ref) { return ref.var == e.rel; });
    e.late_columns = enabled && reads_relationship && (!e.counts_only || e.folds());
  }
}

}  // namespace velkor::query::batch
