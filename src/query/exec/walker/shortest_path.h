// File: query/exec/walker/shortest_path.h
//
// shortestPath and allShortestPaths between two bound nodes, searched over ids:
//
//   MATCH (a:V {k: 1}), (b:V {k: 2}) MATCH p = shortestPath((a)-[:E*..8]->(b)) RETURN length(p)
//
// The expansion's search keeps every walk of a level as a row with its
// path of whole nodes and relationships, and reads each level's nodes
// whole; on a graph with hubs a few levels hold millions of them. Here two
// breadth-first searches, one from each end (the target's over the
// relationships reversed), hold per node met only its id, its level, the
// node it was reached from and how; each step grows the smaller frontier,
// and the first node one search reaches that the other holds joins a
// shortest path. Only that path's nodes and relationships are then read
// whole. Only nodes storage holds are walked through: the nodes of what a
// search found are tested, and when one is not held the search runs again
// testing each level's new nodes together.
//
// Any one shortest path is the answer; which one, among several of the
// same length, may differ from the one the expansion's search meets
// first.
//
// allShortestPaths: each node also keeps every node of the level before
// that reaches it; the level where the searches meet is finished, and the
// nodes leading back from the meeting nodes to either end are the nodes
// on a shortest path, with their distance from the source. The paths are
// then made from the source, each node's relationships taken in the order
// the expansion lists them and kept when they lead one step nearer the
// target, so the rows are the expansion's, in its order. Those rows are
// what was asked for; they are charged to the statement's memory account.
//
// What the searches hold is bounded by the nodes met (checked against the
// memory guard each level); the deadline and the cancellation flag are
// tested every few thousand relationships and paths.
//
// This search is the operator of every shortest-path Expand
// (plan::searches_shortest, EXPLAIN's ShortestPath and AllShortestPaths),
// chosen when the plan is made, in every executor. A row it cannot answer
// from two ends takes the expansion's walks, which stop at the first level
// that matches: a target not bound by the input, a relationship property
// test in the pattern, ends that are not two different nodes (a walk back
// to its start), and a shortest path shorter than the least number of
// steps allowed (the walks asked for may then come back through a node).
// A longer lower bound is otherwise the search's too: the shortest path,
// when at least that long, is the answer (a path repeats no relationship),
// and with no path at all there is no walk either.
#pragma once

#include <optional>

#include "query/exec/walker/run.h"

namespace velkor::query::walker {

// The rows of the shortest-path Expand `op` for `input`.
// REQUIRES: plan::searches_shortest(op).
RowsResult shortest_paths(Walker& w, const plan::Expand& op, const Rows& input);

// As shortest_paths, the rows handed to `sink` (a streamed pipeline's
// expansion).
std::optional<ExecError> shortest_paths_to(Walker& w, const plan::Expand& op, const Rows& input, const RowSink& sink);

}  // namespace velkor::query::walker
