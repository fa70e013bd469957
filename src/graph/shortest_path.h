// File: graph/shortest_path.h
//
// Single-source shortest paths along edge direction.
//   weighted:   Dijkstra with lazy deletion over the edge weights; an edge
//               of negative weight is skipped. The queue pops the smallest
//               distance first (IEEE total order), equal distances by the
//               smaller NodeId. A node keeps the hops of the first path
//               that reached its final distance: an equal distance found
//               later changes nothing. NaN weights never improve anything.
//   unweighted: breadth-first search; distance = hops.
// Only reached nodes (the source included) have entries.
//
// Gives up (nothing) when `stop` says so; polled every 4096 counted edges.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "graph/graph_copy.h"
#include "graph/step_poll.h"

namespace velkor::graph {

struct ShortestPaths {
  std::vector<Pos> reached;       // reached positions, in discovery order
  std::vector<double> distance;   // by position; meaningful for reached ones
  std::vector<uint64_t> hops;     // by position; meaningful for reached ones
};

std::optional<ShortestPaths> shortest_paths(const GraphCopy& g, Pos source, bool weighted, const StopCheck& stop);

}  // namespace velkor::graph
