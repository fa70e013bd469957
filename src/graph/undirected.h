// File: graph/undirected.h
//
// The undirected, simple view of a GraphCopy: for every position, the
// sorted positions of the other nodes joined to it by at least one edge in
// either direction. Direction, parallel edges, self-loops and weights are
// gone; the lists are symmetric.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "graph/graph_copy.h"

namespace velkor::graph {

struct UndirectedGraph {
  std::vector<uint64_t> offsets;  // node count + 1 entries
  std::vector<Pos> neighbours;

  size_t node_count() const { return offsets.empty() ? 0 : offsets.size() - 1; }
  std::span<const Pos> of(Pos p) const {
    return {neighbours.data() + offsets[p], static_cast<size_t>(offsets[p + 1] - offsets[p])};
  }
};

UndirectedGraph undirected_neighbours(const GraphCopy& g);

}  // namespace velkor::graph
