// File: graph/label_propagation.h
//
// Communities by label propagation over the undirected simple view
// (graph/undirected.h). Every node starts with its position as its label;
// a pass visits the nodes with neighbours in position order and gives each
// the label most of its neighbours hold now (updates are seen within the
// pass): it keeps its own when that is among the most frequent, else takes
// the smallest of them. Passes stop after one that changes nothing, or
// after max_iterations passes (0: none). Final labels are renumbered in
// the order they first appear along the positions, so position 0 is
// community 0.
//
// Gives up (nothing) when `stop` says so; polled every 4096 visited nodes.
#pragma once

#include <cstdint>
#include <optional>

#include "graph/components.h"
#include "graph/graph_copy.h"
#include "graph/step_poll.h"

namespace velkor::graph {

std::optional<ComponentAssignment> label_propagation(const GraphCopy& g, uint64_t max_iterations,
                                                     const StopCheck& stop);

}  // namespace velkor::graph
