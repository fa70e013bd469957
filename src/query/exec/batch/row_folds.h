// File: query/exec/batch/row_folds.h
//
// Conjuncts a counting Expand holds that read values fixed per input row
// beside its relationship and target, so they cannot be tested once per
// source: a comparison `own op row` (op one of < <= > >=, either side
// first), whose `own` reads only the relationship and target and `row`
// only variables bound below the Expand and value slots filled there; and
// guards, NOT (x AND ...) or (y OR ...) with an x or y that reads only
// such values. For a source whose outcome is kept, the Expand keeps the
// values of `own` over its relationships that pass the other held
// conjuncts, sorted, and counts each row by a binary search for the row's
// value (range_values.h); a row where some part of every guard decides
// that the guard holds uses the kept outcome as it is, any other row is
// folded alone (each held conjunct tested on its bound rows).
//
// Taken only where the conjunct cannot fail (its rows would otherwise
// report a failure of one of its relationships), and a comparison only
// where no aggregate is carried over the relationships.
// VELKOR_RANGE_FOLDS=0 holds none of them (the plan cache keys on it): the
// Expand then binds its rows for the Filter above.
//
// Internal to the physical plan (physical_plan_fits.cc).
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "query/exec/batch/physical_plan.h"

namespace velkor::query::batch {

// Whether counting Expands may hold conjuncts that read their rows'
// values (VELKOR_RANGE_FOLDS, default on).
bool range_folds_enabled();

// Whether conjunct `c` of the Filter of stage `s` (above the Expand of
// stage `at`, which counts) may be held as a comparison with the row's
// value or as a guard; sets `range` (when unset) or adds to `guards`.
bool hold_row_conjunct(const Pipeline& pipe, size_t at, size_t s, size_t c, std::optional<RangeTest>& range,
                       std::vector<RowGuard>& guards);

}  // namespace velkor::query::batch
