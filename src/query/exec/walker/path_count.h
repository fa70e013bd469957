// File: query/exec/walker/path_count.h
//
// Counting the paths of a chain of expansions without making them:
//
//   MATCH (a:V)-[:E]->(b:V)-[:E]->(c:V) RETURN count(*)
//   MATCH (a:V)-[:E]->(b)<-[:E]-(c) WHERE b.x > 1 RETURN a.city, count(*), count(DISTINCT c)
//   MATCH (a)-[:E*1..3]->(b) WHERE id(a) = $id RETURN count(DISTINCT b)
//
// The materialising operators would hold every row of every level (or a
// variable-length walk's whole frontier) at once, which a graph with hubs
// makes more than memory holds. Here each source row's paths are walked
// depth-first, holding one path at a time. The last two steps are not
// walked but counted: per node, its relationships whose partner ends a
// path, and its suffixes of two relationships, each counted once; a
// path's count is then its node's, less the suffixes that take a
// relationship the path already holds and the clause keeps apart (found
// among the few relationships the path holds, so the correction is
// exact). Counting distinct ends walks the last step, once per node and
// group. When distinct ends are all that is counted, a directed walk whose
// range starts at one hop or none is not walked walk by walk: the nodes it
// reaches are found breadth-first, each node's relationships listed once
// (a walk that takes a relationship twice ends where a shorter one that
// does not ends), a level's nodes tested together; and a chain whose last
// step reads one adjacency block keeps per group a bit per partner of
// that block, each partner tested once.
//
// A chain whose last step returns to its source counts cycles:
//
//   MATCH (a:V)-[:E]->(b:V)-[:E]->(c:V)-[:E]->(d:V)-[:E]->(a) RETURN count(*)
//
// Per source, the last two steps are read backwards from it once, giving
// per node x the returns x -> d -> source; the walk up to x then adds x's
// returns, less those that take a relationship the path holds. So a
// cycle of k steps walks the paths of k - 2 steps and no more.
//
// Two steps from a bare scan, ungrouped and tested by labels alone, are
// counted from the adjacency blocks' degrees (path_count_degrees.h). The walk itself is
// path_count_walk.h's (path_counter.cc). What is held beyond one path is bounded by the nodes met: their
// numbers, tests and counts, and the distinct ends per group. The
// deadline and the cancellation flag are tested every few thousand
// relationships.
//
// Taken when an Aggregate of count(*), count(v) of a chain variable and
// count(DISTINCT end) only, keyed by expressions of the source rows alone,
// sits over Expands chained end to start (one variable-length Expand, or
// two or more single-hop ones) with, between them, only relationship
// uniqueness Filters over the chain's relationships and Filters reading
// plain properties of one chain node (or the source rows alone). Anything
// else, a row cap, and any failure of a Filter or key (which the operators
// one after the other then report) leave the query to the operators.
#pragma once

#include <optional>

#include "query/exec/walker/run.h"

namespace velkor::query::walker {

// Whether the physical plan may choose the count (PathCount) for `op`,
// from the plan and the names the statement reads (`used`).
bool path_count_fits(const plan::Aggregate& op, const plan::NameSet& used);

// What the physical plan weighs the count by against the batch pipeline:
// the chain's single-hop steps; whether its two steps are counted from
// the blocks (no walk nor cycle, no distinct ends, no node past the
// source tested by its properties): from their degrees alone when the
// count is ungrouped over a bare scan (`by_degrees`), which no walk of
// rows matches, else per source from many sources, the blocks read whole;
// whether it counts distinct ends (kept as bits per group, where the
// pipeline would group the ends' values); and whether the chain's end is
// tested by its properties.
struct PathCountSummary {
  size_t steps = 0;
  bool by_blocks = false;
  bool by_degrees = false;
  bool distinct_ends = false;
  bool ends_tested = false;
};

// The summary of the count path_count_fits admits; none for another shape
// or a variable-length walk.
std::optional<PathCountSummary> path_count_summary(const plan::Aggregate& op, const plan::NameSet& used);

// The Aggregate's rows; none when the data leaves it to the operators.
// REQUIRES: path_count_fits(op, w.used_variables()) when the plan was made.
std::optional<RowsResult> path_count(Walker& w, const plan::Aggregate& op, const Row* outer);

}  // namespace velkor::query::walker
