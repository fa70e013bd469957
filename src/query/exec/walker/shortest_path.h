// File: query/exec/walker/shortest_path.h
//
// shortestPath between two bound nodes, searched over ids:
//
//   MATCH (a:V {k: 1}), (b:V {k: 2}) MATCH p = shortestPath((a)-[:E*..8]->(b)) RETURN length(p)
//
// The expansion's search keeps every walk of a level as a row with its
// path of whole nodes and relationships, and reads each level's nodes
// whole; on a graph with hubs a few levels hold millions of them. Here two
// breadth-first searches, one from each end (the target's over the
// relationships reversed), hold per node met only its id, the node it was
// reached from and how; each step grows the smaller frontier, and the
// first node one search reaches that the other holds joins a shortest
// path. Only that path's nodes and relationships are then read whole. A
// level's new nodes are tested for being held by storage together.
//
// Any one shortest path is the answer; which one, among several of the
// same length, may differ from the one the expansion's search meets
// first. What is held is bounded by the nodes met (checked against the
// memory guard each level); the deadline and the cancellation flag are
// tested every few thousand relationships.
//
// Taken for shortestPath (not allShortestPaths) with both ends bound and
// no relationship variable, relationship property test or lower bound
// above one; a row whose ends are not two different nodes goes to the
// expansion.
#pragma once

#include <optional>

#include "query/exec/walker/run.h"

namespace velkor::query::walker {

std::optional<RowsResult> shortest_paths(Walker& w, const plan::Expand& op, const Rows& input);

}  // namespace velkor::query::walker
