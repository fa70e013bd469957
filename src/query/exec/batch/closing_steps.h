// File: query/exec/batch/closing_steps.h
//
// Which one-hop Expands of a pipeline list only the partners that a link
// test above them keeps (ExpandStage::closing_step). A link test between
// the Expand's target and a node bound below it (an ExpandInto of the
// pattern, or a pattern predicate, NOT or not) closes a cycle the Expand
// opens: a partner it would drop is not listed at all. The Expand then
// intersects its source's ascending partner list with the closing node's
// (or, for a NOT predicate, takes the closing node's list out of it), so
// the rows that close nothing are never made. Above an ExpandInto of the
// pattern the Expand only narrows: the ExpandInto still makes a row per
// closing relationship and keeps relationship uniqueness. A pattern
// predicate (existence alone, nothing held apart) the Expand answers
// exactly, and its test then passes every row (decided_below).
//
// Taken past Filters and other link tests (both only drop rows); a test
// keeping rows wins over a NOT one, the first of each kind. An Expand
// that counts takes the one pattern predicate that reads its target
// (counts_closing): it then counts, or tests the existence of, the
// partners that predicate keeps.
// VELKOR_CLOSE_CYCLES=0 marks none (part of the plan cache's key).
//
// Internal to physical_plan.cc. Thread safety: planning, one thread.
#pragma once

#include "query/exec/batch/physical_plan.h"

namespace velkor::query::batch {

// Gives each one-hop Expand of `pipe` that a link test above closes its
// closing step.
void mark_closing_steps(Pipeline& pipe);

// Whether pattern predicate `link` closes `expand` exactly: between its
// target and a node bound below it, nothing held apart, so the Expand's
// listing answers the predicate and its rows need no test.
bool closes_exactly(const ExpandStage& expand, const LinkTestStage& link);

}  // namespace velkor::query::batch
