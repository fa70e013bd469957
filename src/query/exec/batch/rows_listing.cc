// rows_listing: which Expands list their relationships by the node table's
// rows (rows_listing.h).
#include "query/exec/batch/rows_listing.h"

#include <algorithm>

#include "core/switches.h"
#include "query/exec/batch/rows_laid_steps.h"

namespace velkor::query::batch {

bool rows_listings_enabled() { return core::switch_on("VELKOR_RELATIONSHIPS_BY_ROWS"); }

bool closing_rows_enabled() { return core::switch_on("VELKOR_CLOSING_BY_ROWS"); }

void mark_rows_listings(Pipeline& pipe) {
  const bool listings = rows_listings_enabled();
  const bool steps = expand_by_rows_enabled();
  const bool closing = closing_rows_enabled();
  for (Stage& stage : pipe.stages) {
    if (!stage.expand) continue;
    ExpandStage& e = *stage.expand;
    const plan::Expand& op = *e.op;
    const bool one_way = op.types && op.types->size() == 1 && op.direction != plan::Direction::kBoth;
    // A closing step reading its relationship tests each of the source's
    // relationships as its columns would; one reading none meets only the
    // closing node's partners in its source's block.
    const bool closes = e.closing_step != nullptr;
    const bool reads_relationship = std::any_of(pipe.properties.begin(), pipe.properties.end(),
                                                [&](const PropertyRef& ref) { return ref.var == e.rel; });
    e.rows_listing = listings && one_way && (!closes || closing) && reads_relationship && !e.counts_only &&
                     !e.slice_fold && !e.first_hit;
    // A fold one by one (a slice fold reads its slices by rows itself), or
    // a binding step whose relationship's properties go unread.
    e.by_rows = steps && one_way && !closes && (e.counts_only ? e.folds() && !e.slice_fold : !reads_relationship);
  }
}

}  // namespace velkor::query::batch
