// File: query/exec/batch/target_tests.h
//
// Tests of an Expand's target alone, moved below the Filter over it: the
// conjuncts of that Filter that read nothing but the target's properties
// (and literals) are worked out once per distinct target, before any row
// is made, instead of once per row that reaches it; an Expand from many
// sources that reach the same targets again and again then makes only the
// rows that can pass. The Filter still tests every conjunct of the rows
// that remain, so the tests only spare rows.
//
// Moved only when no conjunct of that Filter can fail (cannot_fail): the
// row evaluator works out every conjunct of a row, so a row that one
// conjunct drops could otherwise have failed on another.
//
// Internal to the executor. Thread safety: the stage's tests are immutable
// once planned; a TargetTests is one run's.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "query/exec/batch/physical_plan.h"
#include "storage/read/label_projected_scan.h"

namespace velkor::query::batch {

// Fills each plain Expand's target_tests from the Filter right above it.
void move_target_tests(Pipeline& pipe);

// The verdicts of one Expand's target tests on the targets of one label
// scan, by their places in it. The scan is made only when the targets are
// a good part of its nodes, so testing them all costs about what testing
// those reached would.
class TargetTests {
 public:
  // `names`: the scan's property columns.
  TargetTests(const Pipeline& pipe, const ExpandStage& stage, const storage::ProjectedNodes& scan,
              const std::vector<std::string>& names);
  // Works out the verdicts of every target of the scan, a batch at a time.
  // A test that fails to evaluate leaves its targets passing, for the
  // Filter to decide as it would.
  void decide(EvalContext& ctx);
  bool passes(uint32_t at) const { return verdict_[at] != kFails; }

 private:
  static constexpr uint8_t kPasses = 1;
  static constexpr uint8_t kFails = 2;

  const Pipeline& pipe_;
  const ExpandStage& stage_;
  const storage::ProjectedNodes& scan_;
  std::vector<int> scan_column_;  // per pipeline property column: its column in the scan, -1 none
  std::vector<uint8_t> verdict_;  // by place in the scan
};

}  // namespace velkor::query::batch
