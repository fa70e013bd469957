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
// conjunct drops could otherwise have failed on another. A `=~` against a
// literal pattern fails only when the pattern does not compile: the tests
// are then moved, and used only where every such pattern compiles.
//
// A run that works the verdicts out records "batch::expand.target_tests".
//
// Where every test is a column test of a plain property of the target
// (comparisons with a literal or parameter, IN, IS NULL, text tests) and
// the targets are scanned, the scan itself takes them
// (VELKOR_SCANNED_TARGET_TESTS, default on): each node table's column is
// tested a table at a time, once per distinct value, and the targets that
// fail are not in the scan at all, as a target failing its tests is
// missing from the step. EXPLAIN shows ", tests in the scan" on the step;
// a run records "batch::expand.target_tests_in_scan".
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
#include "query/exec/batch/relationship_columns.h"
#include "query/exec/walker/partner_values.h"
#include "query/exec/walker/run.h"
#include "storage/read/column_predicates.h"
#include "storage/read/label_projected_scan.h"

namespace velkor::query::batch {

// Whether tests are moved to the targets (VELKOR_TARGET_TESTS, default on;
// "0" leaves every conjunct to its Filter).
bool target_tests_enabled();

// Whether a scan of the targets may take their tests
// (VELKOR_SCANNED_TARGET_TESTS).
bool scanned_target_tests_enabled();

// Whether a folding Expand (one binding its relationships to fold them)
// takes such tests too (VELKOR_FOLD_TARGET_TESTS, default on): the
// relationships to targets that fail are then neither bound nor tested.
bool fold_target_tests_enabled();

// Whether a binding Expand tests its relationships' plain properties where
// it lists from the type's columns (VELKOR_EDGE_TESTS, default on; "0"
// leaves them to the Filter). Moved as the target tests are, under the
// same condition (no conjunct of the Filter can fail); the Filter still
// tests every row made. A run that tests them records
// "batch::expand.edge_tests".
bool edge_tests_enabled();

// Per relationship of `columns` (the type's columns a binding step lists
// from), 1 where it passes the step's edge tests; none where no test
// applies in this run (a parameter that is no constant of a test, a
// column not read).
std::optional<std::vector<uint8_t>> edge_test_verdicts(const Pipeline& pipe, const ExpandStage& stage,
                                                       const RelationshipColumns& columns, walker::Walker& w);

// Fills each plain or folding Expand's target_tests (and a binding one's
// edge_tests) from the Filter right above it.
void move_target_tests(Pipeline& pipe);

// The verdicts of one Expand's target tests on the targets of one label
// scan, by their places in it. The scan is made only when the targets are
// a good part of its nodes, so testing them all costs about what testing
// those reached would.
class TargetTests {
 public:
  // `names`: the scan's property columns.
  // Whether the stage's tests may be used in this run: each literal
  // pattern of the Filter compiles.
  static bool usable(const ExpandStage& stage, EvalContext& ctx);
  // The stage's tests as the column tests a scan of the targets makes;
  // none when one has another shape or its values (a parameter that is
  // no text, a pattern that does not compile) leave it to the evaluator.
  static std::optional<std::vector<storage::ColumnTest>> scan_tests(const Pipeline& pipe, const ExpandStage& stage,
                                                                    walker::Walker& w);
  // The names of the target's properties the stage's tests read.
  static std::vector<std::string> tested_names(const Pipeline& pipe, const ExpandStage& stage);
  // Targets not scanned: those of `ascending` (ids, ascending) that `read`
  // holds (as read with at least the tested names) and that pass the
  // tests, the others read as they are. A test that fails to evaluate
  // leaves every target held passing.
  static std::vector<core::NodeId> passing(const Pipeline& pipe, const ExpandStage& stage,
                                           const walker::PartnerValues& read, std::vector<core::NodeId> ascending,
                                           EvalContext& ctx);
  TargetTests(const Pipeline& pipe, const ExpandStage& stage, const storage::ProjectedNodes& scan,
              const std::vector<std::string>& names);
  // Works out the verdicts of every target of the scan, a batch at a time.
  // A test that fails to evaluate leaves its targets passing, for the
  // Filter to decide as it would. Where the tests read one property alone
  // and its values are few, once per value (event
  // "batch::expand.target_tests_by_value").
  void decide(EvalContext& ctx);
  bool passes(uint32_t at) const { return verdict_[at] != kFails; }

 private:
  static constexpr uint8_t kPasses = 1;
  static constexpr uint8_t kFails = 2;

  // Where the tests' verdict is a function of one column's value, and that
  // column holds few: the place of the first target of each value, and in
  // `first_of` that of each target's. Empty otherwise.
  std::vector<uint32_t> by_value(std::vector<uint32_t>& first_of) const;

  const Pipeline& pipe_;
  const ExpandStage& stage_;
  const storage::ProjectedNodes& scan_;
  std::vector<int> scan_column_;  // per pipeline property column: its column in the scan, -1 none
  std::vector<uint8_t> verdict_;  // by place in the scan
};

}  // namespace velkor::query::batch
