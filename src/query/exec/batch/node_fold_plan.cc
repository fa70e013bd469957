// plan_node_fold: whether the rows under the last counting Expand may be
// folded into one per source node (node_fold.h).
#include <algorithm>

#include "core/switches.h"
#include "query/exec/batch/node_fold.h"
#include "query/exec/batch/partial_aggregate.h"
#include "query/exec/batch/physical_plan.h"
#include "query/exec/batch/physical_plan_fits.h"

namespace velkor::query::batch {
namespace {

// Whether `r` marks no variable bound below the Expand but its source:
// those bound at or above it are numbered from its relationship on.
bool reads_kept(const std::vector<uint8_t>& r, const ExpandStage& step) {
  for (size_t v = 0; v < r.size() && v < step.rel; ++v) {
    if (r[v] != 0 && v != step.source) return false;
  }
  return true;
}

// Whether `exprs` (in `names`) read only kept variables and no value slot
// filled below the Expand (those numbered under `slots_below`).
bool exprs_kept(const std::vector<BExpr>& exprs, const std::map<std::string, SlotRef>& names, const Pipeline& pipe,
                const ExpandStage& step, size_t slots_below) {
  for (const BExpr& e : exprs) {
    std::vector<uint8_t> vars;
    vars_read(e, names, pipe.properties, vars);
    if (!reads_kept(vars, step)) return false;
    std::vector<uint8_t> slots(pipe.slot_count, 0);
    slots_read(e, names, slots);
    for (size_t s = 0; s < slots_below && s < slots.size(); ++s) {
      if (slots[s] != 0) return false;
    }
  }
  return true;
}

}  // namespace

bool node_folds_enabled() { return core::switch_on("VELKOR_NODE_FOLDS"); }

void plan_node_fold(Pipeline& pipe, const std::vector<std::vector<uint8_t>>& reads,
                    const std::vector<uint8_t>& sink_reads) {
  if (!node_folds_enabled() || !pipe.aggregate || pipe.seek || pipe.relationships || pipe.scan == nullptr) return;
  size_t at = pipe.stages.size();
  for (size_t s = 0; s < pipe.stages.size(); ++s) {
    const Stage& stage = pipe.stages[s];
    if (stage.var_expand || stage.row_aggregate) return;
    if (stage.expand) at = s;
  }
  if (at == pipe.stages.size()) return;
  ExpandStage& step = *pipe.stages[at].expand;
  // Several rows must be able to be of one source node: an Expand below
  // binds more than one row per scanned row (the scanned node then
  // repeats too).
  // The scanned node folded: only before a step of plain counts, from a
  // label's scan. Not before a closed step, whose count depends on the
  // closing node as well.
  if (!step.counts_only || step.counts_closing) return;
  if (step.source == 0 && (!pipe.scan->label || step.folds())) return;
  bool binds_below = false;
  size_t slots_below = 0;
  for (size_t s = 0; s < at; ++s) {
    const Stage& stage = pipe.stages[s];
    if (stage.expand && !stage.expand->counts_only) binds_below = true;
    if (stage.project) {
      for (const std::optional<size_t>& slot : stage.project->slots) {
        if (slot) slots_below = std::max(slots_below, *slot + 1);
      }
    }
  }
  if (!binds_below) return;
  if (!reads_kept(sink_reads, step)) return;
  const AggregateSink& sink = *pipe.aggregate;
  if (!exprs_kept(sink.keys, pipe.sink_names, pipe, step, slots_below)) return;
  for (const std::optional<BExpr>& argument : sink.arguments) {
    // count(v) of a variable below would count rows a folded row no
    // longer binds.
    if (argument && !exprs_kept({*argument}, pipe.sink_names, pipe, step, slots_below)) return;
  }
  for (size_t s = at + 1; s < pipe.stages.size(); ++s) {
    const Stage& stage = pipe.stages[s];
    if (stage.expand) return;
    if (stage.filter) {
      const FilterStage& f = *stage.filter;
      for (size_t c = 0; c < f.compiled.size(); ++c) {
        // The step's uniqueness test, held by it: its relationships of
        // `apart` are those a folded row binds to none.
        const bool held = c < f.held_below.size() && f.held_below[c] != 0;
        if (held && f.compiled[c].kind == BKind::kRelsApart) continue;
        if (!exprs_kept({f.compiled[c]}, stage.names, pipe, step, slots_below)) return;
      }
    } else if (stage.project) {
      if (!exprs_kept(stage.project->items, stage.names, pipe, step, slots_below)) return;
    } else if (!reads_kept(reads[s], step)) {
      return;
    }
  }
  NodeFold fold;
  fold.node = step.source;
  fold.apart = step.apart;
  fold.estimated_rows = step.estimated_sources;
  fold.degrees = degree_counts_enabled() && !step.folds();
  step.fold_below = std::move(fold);
}

}  // namespace velkor::query::batch
