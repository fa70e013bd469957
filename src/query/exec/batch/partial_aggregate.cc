// BatchRowAggregate: an aggregation whose every group is one row
// (partial_aggregate.h).
#include "query/exec/batch/partial_aggregate.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "core/switches.h"
#include "query/exec/batch/batch_data.h"
#include "query/exec/batch/physical_plan.h"
#include "query/exec/batch/pipeline.h"

namespace velkor::query::batch {

// Plans and runs an aggregation in which each row is its own group, so a count is read from the
// row's weight and no groups are gathered. While planning, the operator's shape is tested first,
// then its keys are compiled, value slots are reserved in the pipeline and the scope's names are
// swapped for the aggregation's. At run time the stage's slot numbers say where the keys and
// counts are written, after which the weights are reset for whatever runs above.
bool degree_counts_enabled() { return core::switch_on("VELKOR_BATCH_DEGREES"); }

bool degrees_less_bound_enabled() { return core::switch_on("VELKOR_DEGREES_LESS_BOUND"); }

bool row_aggregate_shape(const plan::Aggregate& op) {
  if (!degree_counts_enabled() || op.keys.empty() || op.aggregates.empty()) return false;
  for (const plan::AggregateEntry& entry : op.aggregates) {
    if (entry.function != plan::AggregateFunction::kCount || entry.distinct) return false;
    if (entry.argument && entry.argument->as<VariableExpr>() == nullptr) return false;
  }
  return true;
}

// The new names replace scope.names only on success, but slot_count and `read` may already have
// grown when nullopt is returned. With slot_count at 3, keys a and a.age plus one count(b) give
// key slots none and 3 and count slot 4, leaving slot_count at 5.
std::optional<RowAggregateStage> row_aggregate_stage(const plan::Aggregate& op, Pipeline& pipe, CompileScope& scope,
                                                     std::vector<uint8_t>& read) {
  if (!row_aggregate_shape(op)) return std::nullopt;
  RowAggregateStage stage;
  stage.op = &op;
  std::map<std::string, SlotRef> names;
  bool by_scanned = false;
  for (const plan::GroupKey& key : op.keys) {
    std::optional<BExpr> c = compile_expr(key.expression, scope);
    if (!c) return std::nullopt;
    vars_read(*c, scope.names, pipe.properties, read);
    if (c->kind == BKind::kNodePresent) {
      // The scanned node (variable 0) is a group of its own in each row.
      by_scanned = by_scanned || (c->index == 0 && !scope.is_relationship(0));
      stage.key_slots.push_back(std::nullopt);
      names[key.alias] = SlotRef{true, c->index};
    } else {
      stage.key_slots.push_back(pipe.slot_count);
      names[key.alias] = SlotRef{false, pipe.slot_count++};
    }
    stage.keys.push_back(std::move(*c));
  }
  // Without the scanned node among the keys, two rows could hold equal keys and would need
  // merging, which this stage never does.
  if (!by_scanned) return std::nullopt;
  for (const plan::AggregateEntry& entry : op.aggregates) {
    if (entry.argument) {
      // A variable of the rows: bound in every one, never null.
      auto it = scope.names.find(entry.argument->as<VariableExpr>()->name.text);
      // A name held in a value slot may be null, and count(v) skips nulls, so the weight would not
      // be its count.
      if (it == scope.names.end() || !it->second.entity) return std::nullopt;
    }
    stage.count_slots.push_back(pipe.slot_count);
    names[entry.alias] = SlotRef{false, pipe.slot_count++};
  }
  scope.names = std::move(names);
  return stage;
}

std::optional<ExecError> run_row_aggregate(const RowAggregateStage& agg, const Stage& stage, BatchData& batch,
                                           const std::vector<uint32_t>& sel, EvalContext& ctx) {
  // The keys see the rows below alone: all are worked out before any slot
  // is written.
  std::vector<Vec> made(agg.keys.size());
  for (size_t k = 0; k < agg.keys.size(); ++k) {
    if (!agg.key_slots[k]) continue;
    if (auto failed = eval_or_rows(agg.keys[k], agg.op->keys[k].expression, batch, sel, stage.names, ctx, made[k])) {
      return failed;
    }
  }
  for (size_t k = 0; k < agg.keys.size(); ++k) {
    if (agg.key_slots[k]) batch.slot_mut(*agg.key_slots[k]) = std::move(made[k]);
  }
  // Sized by the whole batch because `sel` holds batch positions, not a dense range.
  Vec counts = make_vec(VecKind::kInt, batch.size());
  for (uint32_t row : sel) {
    counts.ints[row] = static_cast<int64_t>(batch.weight(row));
    counts.nulls[row] = 0;
  }
  Vec matched;
  if (std::find(agg.counts_matched.begin(), agg.counts_matched.end(), 1) != agg.counts_matched.end()) {
    matched = make_vec(VecKind::kInt, batch.size());
    for (uint32_t row : sel) {
      matched.ints[row] = static_cast<int64_t>(batch.matched(row));
      matched.nulls[row] = 0;
    }
  }
  for (size_t a = 0; a < agg.count_slots.size(); ++a) {
    const bool of_matched = !agg.counts_matched.empty() && agg.counts_matched[a] != 0;
    batch.slot_mut(agg.count_slots[a]) = of_matched ? matched : counts;
  }
  // This must follow the reading of the weights: a row of weight 7 has count 7, then goes on as
  // one row, not seven.
  if (batch.weighted()) {
    std::vector<uint64_t>& weights = batch.weights_mut();
    for (uint32_t row : sel) weights[row] = 1;
  }
  return std::nullopt;
}

}  // namespace velkor::query::batch
