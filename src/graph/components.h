// File: graph/components.h
//
// ComponentAssignment: a partition of a GraphCopy's nodes, one number per
// position. Numbers run densely from 0 to count - 1 and are equal exactly
// within one part. Weak and strong components and label propagation's
// communities all give this shape.
#pragma once

#include <cstdint>
#include <vector>

namespace velkor::graph {

struct ComponentAssignment {
  std::vector<uint64_t> component;  // by position
  uint64_t count = 0;
};

}  // namespace velkor::graph
