// File: graph/scc.h
//
// Strongly connected components: Tarjan's algorithm over the out-edges,
// walked with an explicit stack (a chain of millions of nodes does not
// deepen the call stack). Start nodes are taken in position order and
// edges in out-list order; components are numbered in the order they
// close, so a component gets its number only after every component it
// reaches, and number 0 goes to one that reaches no other.
//
// Gives up (nothing) when `stop` says so; polled every 4096 walk steps
// (one per node visit and one per edge).
#pragma once

#include <optional>

#include "graph/components.h"
#include "graph/graph_copy.h"
#include "graph/step_poll.h"

namespace velkor::graph {

std::optional<ComponentAssignment> strongly_connected_components(const GraphCopy& g, const StopCheck& stop);

}  // namespace velkor::graph
