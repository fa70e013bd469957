// File: query/exec/batch/link_filter.h
//
// The batch form of a pattern predicate between two nodes every row
// already binds (`WHERE NOT (c)-[:T]->(a)`: a SemiApply, anti or not, over
// one ExpandInto from the Argument): a row is kept when a live
// relationship of the step's types runs between its two nodes in the
// step's direction (anti: when none does). Each test is one lookup of a
// node in the other's ascending partner list (walker/expand_into.h's
// BoundLinks, the shorter list where both are at hand); no subplan runs
// and no row is made per partner.
//
// VELKOR_BATCH_LINKS=0 keeps the test out of the pipelines (the row
// executor's SemiApply answers it); the switch is part of the plan cache's
// key.
//
// Internal to the executor. Thread safety: one run, one thread.
#pragma once

#include <optional>

#include "query/exec/batch/batch_data.h"
#include "query/exec/walker/run.h"

namespace velkor::query::batch {

// Whether pattern predicates between bound nodes run in the pipelines
// (VELKOR_BATCH_LINKS, default on).
bool link_tests_enabled();

// The step of `op`'s subplan when the pipeline can test it: one ExpandInto
// over the Argument with no relationship properties to test.
const plan::Expand* link_test_step(const plan::SemiApply& op);

// Drops from `sel` the rows of `in` that fail the test.
std::optional<ExecError> run_link_test(walker::Walker& w, const LinkTestStage& stage, const BatchData& in,
                                       Selection& sel);

}  // namespace velkor::query::batch
