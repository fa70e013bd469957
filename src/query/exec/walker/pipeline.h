// File: query/exec/walker/pipeline.h
//
// Streaming pipelines of the row executor. A plan whose top is an operator
// that needs its whole input or stops it early (Aggregate, TopN, Distinct,
// a DISTINCT projection, or the statement's result) over a chain of
// row-by-row operators (Filter, Project, Unwind, Expand, NodeById,
// NodeByPropertyValue, a SemiApply or AntiSemiApply whose subplan is a
// lookup of one relationship between bound nodes, and an Apply, optional
// or not, whose subplan is such a chain over its Argument reading no other
// name of the outer row: an OPTIONAL MATCH with a WHERE) runs as one
// pipeline: the rows of the chain's
// input pass up the chain a few thousand at a time into the top, which
// holds only what it must (the groups, the rows it keeps, the sort
// buffer, the rows met once) and charges that to the statement's memory
// account as it grows. A TopN without ordering stops its input once it
// has its rows. No operator of the chain holds its whole output.
//
// Rows, their order and values are those the operators give one after
// the other: each operator of the chain keeps the order of its input, and
// the tops fold or keep their rows in that order. Where the top gives the
// same answer whatever each row's repeats (DISTINCT, or aggregates that
// are all DISTINCT, min or max) and every step above an expansion keeps
// repeats repeats, the expansion's rows that repeat an earlier one on
// every name still read are dropped batch by batch as they are made. A chain takes part only
// when it multiplies rows (an Expand or an Unwind); otherwise the
// operators one after the other hold no more than a pipeline would.
//
// Failures: the chain's input runs first, as the operators would run it,
// and its failure is the statement's. A stop of the statement (deadline,
// cancellation) and the account going over the memory guard end the
// statement. Any other failure makes the pipeline step back (none is
// returned), so that the operators one after the other run and report
// what they report, in their order.
//
// Internal to the executor; one pipeline per call, on the calling thread.
#pragma once

#include <cstdint>
#include <optional>

#include "query/exec/walker/run.h"

namespace velkor::query::walker {

// The Aggregate's rows through a pipeline; none when its input is no
// multiplying chain, or to step back.
std::optional<RowsResult> pipeline_aggregate(Walker& w, const plan::Aggregate& op, const Row* outer);
// The TopN's rows (its SKIP and LIMIT already evaluated).
std::optional<RowsResult> pipeline_top_n(Walker& w, const plan::TopN& op, uint64_t skip, uint64_t limit,
                                         const Row* outer);
// A Distinct's rows, or a DISTINCT Project's.
std::optional<RowsResult> pipeline_distinct(Walker& w, const plan::LogicalPlan& node, const Row* outer);
// The rows of a chain itself (the statement's result), collected.
std::optional<RowsResult> pipeline_rows(Walker& w, const plan::LogicalPlan& top, const Row* outer);

}  // namespace velkor::query::walker
