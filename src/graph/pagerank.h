// File: graph/pagerank.h
//
// Weighted PageRank by power iteration. Every node starts at 1/n. Each
// iteration gives every node ((D x d) / n) + (1 - d) / n, D being the
// summed score of the dangling nodes (no out-edges, or an out-weight of 0
// or less; a NaN out-weight is not dangling), and then hands each other
// node's (score x d) / out-weight, scaled by each edge's weight, along its
// out-edges. It stops when tolerance > the summed absolute change (so a
// NaN change never stops it early) or after max_iterations iterations.
// Sums run in position order starting from -0.0; a node's received shares
// are added in the order of their edges in the copy (by source position,
// then edge order), whatever the threads.
//
// With a task runner and at least `spread_edges` edges, each iteration's
// per-node work runs on the runner's threads: nodes pull their shares
// over in-edge lists built once per call (about 12 bytes per edge, 4 when
// every weight is 1.0). The scores are bit for bit those of one thread.
//
// Gives up (nothing) when `stop` says so; polled before every iteration.
// pagerank_working_bytes bounds what a call holds beside the copy, so that
// a caller under a memory budget can refuse it before it allocates.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "graph/graph_copy.h"
#include "graph/step_poll.h"
#include "graph/task_runner.h"

namespace velkor::graph {

struct PageRankOptions {
  double damping = 0.85;
  uint64_t max_iterations = 100;
  double tolerance = 1e-6;
  // Smaller graphs run on the calling thread: spreading them costs more
  // than it saves.
  uint64_t spread_edges = uint64_t{1} << 16;
};

struct PageRankResult {
  std::vector<double> scores;  // by position
  uint64_t iterations = 0;
  bool converged = false;
};

// An upper bound of the bytes pagerank(g, options, stop, run_tasks) holds
// at its peak besides `g`: the per-node vectors, and when it spreads
// (`spreads`: a task runner is given) the in-edge lists with their build
// buffers.
uint64_t pagerank_working_bytes(const GraphCopy& g, const PageRankOptions& options, bool spreads);

std::optional<PageRankResult> pagerank(const GraphCopy& g, const PageRankOptions& options, const StopCheck& stop,
                                       const TaskRunner& run_tasks = {});

}  // namespace velkor::graph
