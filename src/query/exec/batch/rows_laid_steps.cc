// Expands listed by the node table's rows (rows_laid_steps.h).
#include "query/exec/batch/rows_laid_steps.h"

#include "core/switches.h"

namespace velkor::query::batch {

bool expand_by_rows_enabled() { return core::switch_on("VELKOR_EXPAND_BY_ROWS"); }

}  // namespace velkor::query::batch
