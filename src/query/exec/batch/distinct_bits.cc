// distinct_bits: which aggregates keep their distinct nodes as bits
// (distinct_bits.h).
#include "query/exec/batch/distinct_bits.h"

#include "core/switches.h"
#include "query/exec/batch/physical_plan_fits.h"

namespace velkor::query::batch {

bool distinct_bits_enabled() { return core::switch_on("VELKOR_DISTINCT_BITS"); }

void mark_distinct_bits(Pipeline& pipe) {
  // The rows of a scan of nodes alone: a seek, a relationship scan or
  // groups bind their first variable otherwise.
  if (!distinct_bits_enabled() || !pipe.aggregate || !pipe.aggregate->op->keys.empty() || pipe.seek ||
      pipe.relationships || pipe.groups) {
    return;
  }
  AggregateSink& sink = *pipe.aggregate;
  sink.distinct_bits.assign(sink.arguments.size(), 0);
  for (size_t a = 0; a < sink.arguments.size(); ++a) {
    const plan::AggregateEntry& entry = sink.op->aggregates[a];
    const std::optional<BExpr>& argument = sink.arguments[a];
    const bool carried = a < sink.carried.size() && sink.carried[a];
    if (carried || !entry.distinct || entry.function != plan::AggregateFunction::kCount || !argument ||
        argument->kind != BKind::kNodePresent || pipe.vars[argument->index].relationship) {
      continue;
    }
    sink.distinct_bits[a] = 1;
  }
}

}  // namespace velkor::query::batch
