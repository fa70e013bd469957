// File: query/exec/batch/chain_orders.h
//
// A pipeline's chain (Filters, pattern predicates that look up one link
// between bound nodes, and one-hop Expands over a node scan) built anew
// as a logical plan of the same bindings, its steps met in another order:
// from its far end (the Expands reversed, so the step to the first scan's
// nodes may count or test existence), or its Expands from bound nodes in
// another order (the steps that keep fewer rows first). Each conjunct of
// the Filters, and each such predicate, sits right above the first
// operator that binds every name it reads. The physical plan builds the pipelines of these
// and keeps the one the estimates favour (physical_plan.h).
//
// Internal to physical_plan.cc.
#pragma once

#include <optional>
#include <vector>

#include "query/cost/cardinality.h"
#include "query/plan/logical_plan.h"

namespace velkor::query::batch {

// Chains of more one-hop Expands are not reordered (their orders grow as
// the factorial).
inline constexpr size_t kMaxReorderedSteps = 4;

// Whether the pipeline runs `op` as a one-hop Expand: a fresh target (not
// bound already, so no expand-into), no range, path or optional match, at
// most one label test, and no property map to test inside the expansion.
bool batch_expand(const plan::Expand& op);

// The chain under an aggregation walked from its far end: `input`'s
// Filters and one-hop Expands over a node scan, as a scan of the last
// target's label (of every node where it names none) and the Expands
// reversed (each target's label test on the node it now reaches). The
// same bindings, met from the other end, so the Expand to the first
// scan's nodes may count. None when `input` is no such chain. A test of
// the first scan's nodes alone turns it down unless `scan_tests_rise` (it
// then sits over the last reversed step, which tests it on each
// relationship).
std::optional<plan::LogicalPlan> reversed_chain(const plan::LogicalPlan& input, bool scan_tests_rise = false);

// `input`'s chain with its one-hop Expands in every other order in which
// each step's source is bound before it (the scan kept as it is); none
// when `input` is no such chain, has one Expand or more than
// kMaxReorderedSteps.
std::vector<plan::LogicalPlan> reordered_chains(const plan::LogicalPlan& input);

// Whether chains may start from a middle node (VELKOR_MIDDLE_STARTS,
// default on; `force` takes the fewest rows of those whatever the plan's
// order makes). The plan cache keys on it.
bool middle_starts_enabled();
bool middle_starts_forced();

// `input`'s chain started from a middle node instead of its scan: a scan
// of a node an Expand binds and another leaves (its label, of every node
// where it names none), the Expands between it and the first scan met the
// other way (each reaching the labels its new target had), the rest as
// written, in every order in which each step's source is bound before it.
// A filter on that node then narrows the start, and under an aggregation
// grouped by it each side is one step from it (the last may count, its
// rows folded per node). None when `input` is no such chain, a step met
// the other way goes both ways, the scan tests properties, or it holds
// one Expand or more than kMaxReorderedSteps.
std::vector<plan::LogicalPlan> middle_started_chains(const plan::LogicalPlan& input);

// The rows a chain's operators make by the estimates (`plan` and
// `estimate` beside it), down through Filters, projections and one-hop
// Expands to its scan: the scan's rows and each Expand's, but for the
// topmost Expand with `top_tests` only its sources (an existence test
// makes no row). None where the chain holds another operator or an
// estimate is missing.
std::optional<double> chain_rows(const plan::LogicalPlan& plan, const cost::CardinalityEstimate* estimate,
                                 bool top_tests);

}  // namespace velkor::query::batch
