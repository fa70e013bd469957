// File: graph/triangle_count.h
//
// Triangles of the undirected simple view (graph/undirected.h): for every
// node, the number of triangles it belongs to, and its local clustering
// coefficient 2t / ((d - 1) d), 0.0 when its neighbour count d is below 2.
// Each triangle is found once, walking edges oriented from the lower to the
// higher (degree, position) rank, and counted at all three corners.
//
// Gives up (nothing) when `stop` says so; polled every 4096 membership
// tests.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "graph/graph_copy.h"
#include "graph/step_poll.h"

namespace velkor::graph {

struct TriangleCounts {
  std::vector<uint64_t> triangles;   // by position
  std::vector<double> coefficient;   // by position
};

std::optional<TriangleCounts> triangle_count(const GraphCopy& g, const StopCheck& stop);

}  // namespace velkor::graph
