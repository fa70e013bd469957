// File: graph/degree.h
//
// In-, out- and total degree of every node: every edge counts once for its
// source's out-degree and once for its target's in-degree, so a self-loop
// adds 2 to its node's total and parallel edges each count.
//
// Gives up (nothing) when `stop` says so; polled every 4096 edges.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "graph/graph_copy.h"
#include "graph/step_poll.h"

namespace velkor::graph {

struct DegreeTable {
  std::vector<uint64_t> in_degrees;   // by position
  std::vector<uint64_t> out_degrees;  // by position
  uint64_t total(Pos p) const { return in_degrees[p] + out_degrees[p]; }
};

std::optional<DegreeTable> degrees(const GraphCopy& g, const StopCheck& stop);

}  // namespace velkor::graph
