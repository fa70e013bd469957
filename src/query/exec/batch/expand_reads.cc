// expand_reads: which Expands may read their type's columns once many
// sources are met, or take their targets' presence from the tables
// (expand_reads.h).
#include "query/exec/batch/expand_reads.h"

#include <algorithm>

#include "core/switches.h"

namespace velkor::query::batch {

bool late_columns_enabled() { return core::switch_on("VELKOR_LATE_COLUMNS"); }

bool live_ends_enabled() { return core::switch_on("VELKOR_LIVE_ENDS"); }

void mark_expand_reads(Pipeline& pipe) {
  const bool late = late_columns_enabled();
  const bool live = live_ends_enabled();
  for (Stage& stage : pipe.stages) {
    if (!stage.expand) continue;
    ExpandStage& e = *stage.expand;
    auto reads = [&](size_t var) {
      return std::any_of(pipe.properties.begin(), pipe.properties.end(),
                         [&](const PropertyRef& ref) { return ref.var == var; });
    };
    e.late_columns = late && reads(e.rel) && (!e.counts_only || e.folds());
    e.live_ends = live && !reads(e.target);
  }
}

}  // namespace velkor::query::batch
