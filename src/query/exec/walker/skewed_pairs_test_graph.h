// File: query/exec/walker/skewed_pairs_test_graph.h
//
// Test graphs with skewed ends: `count` distinct (source, target) pairs
// over `nodes` numbered nodes where low numbers are hubs on both ends
// (a cubed uniform draw), plus the given self loops; and the UNWIND list
// text that creates them between nodes found by their `i`.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <set>
#include <string>
#include <utility>

namespace velkor::query::testing {

inline std::set<std::pair<int, int>> skewed_pairs(uint64_t seed, int nodes, size_t count,
                                                  std::initializer_list<int> self_loops) {
  std::set<std::pair<int, int>> pairs;
  uint64_t state = seed;
  auto next = [&state](int bound) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    const double u = static_cast<double>(state >> 11) / static_cast<double>(1ULL << 53);
    return static_cast<int>(u * u * u * bound);
  };
  while (pairs.size() < count) pairs.insert({next(nodes), next(nodes)});
  for (int i : self_loops) pairs.insert({i, i});
  return pairs;
}

// "UNWIND [[a, b], ...] AS p MATCH ... CREATE (a)-[:E]->(b)" for the pairs.
inline std::string create_pairs_statement(const std::set<std::pair<int, int>>& pairs) {
  std::string list;
  for (const auto& [a, b] : pairs) {
    list += (list.empty() ? "[" : ", ") + std::string("[") + std::to_string(a) + ", " + std::to_string(b) + "]";
  }
  return "UNWIND " + list + "] AS p MATCH (a:V {i: p[0]}), (b:V {i: p[1]}) CREATE (a)-[:E]->(b)";
}

}  // namespace velkor::query::testing
