// File: graph/wcc.h
//
// Weakly connected components: union-find over every edge with its
// direction ignored (path halving, union by rank; on equal ranks the
// source's root becomes the parent). Numbers are given in position order:
// the component of position 0 is 0, the next component first met along
// the positions is 1, and so on.
//
// Gives up (nothing) when `stop` says so; polled every 4096 edges of the
// union pass and every 4096 nodes of the numbering pass.
#pragma once

#include <optional>

#include "graph/components.h"
#include "graph/graph_copy.h"
#include "graph/step_poll.h"

namespace velkor::graph {

std::optional<ComponentAssignment> weakly_connected_components(const GraphCopy& g, const StopCheck& stop);

}  // namespace velkor::graph
