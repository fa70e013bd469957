// rows_listing: which Expands list their relationships by the node table's
// rows (rows_listing.h).
#include "query/exec/batch/rows_listing.h"

#include <algorithm>

#include "core/switches.h"

namespace velkor::query::batch {

bool rows_listings_enabled() { return core::switch_on("VELKOR_RELATIONSHIPS_BY_ROWS"); }

void mark_rows_listings(Pipeline& pipe) {
  if (!rows_listings_enabled()) return;
  for (Stage& stage : pipe.stages) {
    if (!stage.expand) continue;
    ExpandStage& e = *stage.expand;
    const plan::Expand& op = *e.op;
    const bool reads_relationship = std::any_of(pipe.properties.begin(), pipe.properties.end(),
                                                [&](const PropertyRef& ref) { return ref.var == e.rel; });
    e.rows_listing = !e.counts_only && !e.slice_fold && !e.first_hit && e.closing_step == nullptr &&
                     reads_relationship && op.types && op.types->size() == 1 &&
                     op.direction != plan::Direction::kBoth;
  }
}

}  // namespace velkor::query::batch
