// ExpandRunner's folding of held conjuncts that read the input rows'
// values beside the relationship and target (row_folds.h).
#include <algorithm>

#include "query/exec/batch/expand.h"
#include "query/exec/batch/pipeline.h"

namespace velkor::query::batch {

std::optional<ExecError> ExpandRunner::prepare_row_folds(BatchData& in, const Selection& sel,
                                                         std::vector<uint8_t>& undecided) {
  EvalContext& ctx = w_.eval();
  tests_all_.assign(in.size(), 0);
  row_place_.assign(in.size(), core::IdIndex::kMissing);
  undecided.assign(in.size(), 0);
  Vec part_values;
  for (const RowGuard& guard : stage_.guards) {
    // A row is decided by the guard when one of its parts is the value
    // that makes the guard hold whatever the rest.
    std::vector<uint8_t> decided(in.size(), 0);
    in.set_scope(&pipe_.stages[guard.stage].names);
    for (const BExpr& part : guard.parts) {
      // A part that fails leaves its rows to be folded alone, where the
      // whole conjunct is evaluated as the Filter would.
      if (!eval_expr(part, in, sel, ctx, part_values)) continue;
      const Truth wanted = guard.holds_when ? Truth::kTrue : Truth::kFalse;
      for (uint32_t row : sel) {
        if (truth_at(part_values, row) == wanted) decided[row] = 1;
      }
    }
    for (uint32_t row : sel) {
      if (decided[row] == 0) undecided[row] = 1;
    }
  }
  if (stage_.range) {
    const RangeTest& range = *stage_.range;
    const Stage& stage = pipe_.stages[range.stage];
    if (auto failed = eval_or_rows(range.row, *range.row.source, in, sel, stage.names, ctx, range_bounds_)) {
      return failed;
    }
  }
  return std::nullopt;
}

std::optional<ExecError> ExpandRunner::fold_row_tests(BatchData& out, Selection& sel) {
  Selection alone;
  Selection shared;
  for (uint32_t i : sel) (tests_all_[bound_parents_[i]] != 0 ? alone : shared).push_back(i);
  for (size_t k = 0; k < stage_.held.size(); ++k) {
    if (k >= stage_.held_per_row.size() || stage_.held_per_row[k] == 0) continue;
    if (auto failed = test_held(out, alone, k)) return failed;
  }
  if (stage_.range) {
    // The kept sources' relationships are counted per row later, by the
    // row's value: here their values are kept.
    if (!shared.empty()) {
      const RangeTest& range = *stage_.range;
      const Stage& stage = pipe_.stages[range.stage];
      if (auto failed = eval_or_rows(range.own, *range.own.source, out, shared, stage.names, w_.eval(), range_own_)) {
        return failed;
      }
      // Keyed: each group keeps its own values (fold_keyed), so the rows
      // still go on to be grouped.
      if (stage_.keyed.empty()) {
        for (uint32_t i : shared) range_values_[row_place_[bound_parents_[i]]].add(range_own_, i);
      }
    }
    if (stage_.keyed.empty()) {
      sel.swap(alone);
      return std::nullopt;
    }
  }
  sel.clear();
  std::merge(alone.begin(), alone.end(), shared.begin(), shared.end(), std::back_inserter(sel));
  return std::nullopt;
}

void ExpandRunner::count_ranges(const Selection& sel) {
  if (!stage_.keyed.empty()) return;  // counted per group as the rows go on (emit_keyed)
  const RangeTest& range = *stage_.range;
  for (uint32_t row : sel) {
    if (tests_all_[row] != 0 || row_place_[row] == core::IdIndex::kMissing) continue;
    fold_counts_[row] = range_values_[row_place_[row]].count(range.op, range_bounds_.value_at(row));
  }
}

}  // namespace velkor::query::batch
