// live_ends: which Expands may take their targets' presence from the
// tables (live_ends.h).
#include "query/exec/batch/live_ends.h"

#include <algorithm>

#include "core/switches.h"

namespace velkor::query::batch {

bool live_ends_enabled() { return core::switch_on("VELKOR_LIVE_ENDS"); }

void mark_live_ends(Pipeline& pipe) {
  const bool enabled = live_ends_enabled();
  for (Stage& stage : pipe.stages) {
    if (!stage.expand) continue;
    ExpandStage& e = *stage.expand;
    const bool reads_target = std::any_of(pipe.properties.begin(), pipe.properties.end(),
                                          [&](const PropertyRef& ref) { return ref.var == e.target; });
    e.live_ends = enabled && !reads_target;
  }
}

}  // namespace velkor::query::batch
