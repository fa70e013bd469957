// File: graph/test_graphs.h
//
// Small graphs for the algorithm tests: node i has the id whose last byte
// is i, nodes are added in the order given, then the edges.
#pragma once

#include <array>
#include <initializer_list>
#include <tuple>

#include "graph/graph_copy.h"

namespace velkor::graph::testing {

inline core::NodeId id(uint8_t n) {
  std::array<uint8_t, 16> bytes{};
  bytes[15] = n;
  return core::NodeId(bytes);
}

struct E {
  uint8_t src;
  uint8_t dst;
  double weight = 1.0;
};

inline GraphCopy make_graph(std::initializer_list<uint8_t> nodes, std::initializer_list<E> edges) {
  GraphCopyBuilder b;
  for (uint8_t n : nodes) b.add_node(id(n));
  for (const E& e : edges) b.add_edge(id(e.src), id(e.dst), e.weight);
  return std::move(b).finish();
}

}  // namespace velkor::graph::testing
