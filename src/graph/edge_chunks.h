// File: graph/edge_chunks.h
//
// Building a GraphCopy from edges read in pieces, possibly on several
// threads at once. An EdgeChunk holds a run of one edge type's edges in
// scan order, grouped by source: each source once, with its edges' target
// positions and weights. Ends whose id the node map does not hold yet are
// left as kUnknownPos and listed, in the order they were met, so that
// resolve_unknown_ends can number them one thread later exactly as a
// one-by-one load would (first met, first numbered; a source before its
// targets).
//
//   for each edge type, in order:
//     fill its chunks (in parallel: PositionMap::find is read-only);
//     resolve_unknown_ends(chunks, positions, nodes);   // in chunk order
//   GraphCopy g = assemble_graph_copy(std::move(nodes), types, run_tasks);
//
// The out-list of a position lists the edges of the first type first, then
// the next, each in chunk order: the order in which a one-by-one builder
// would have met them.
//
// Thread safety: a chunk is filled by one thread; assemble_graph_copy runs
// its tasks on the threads `run_tasks` gives, each writing its own sources'
// ranges.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "core/node_id.h"
#include "graph/graph_copy.h"
#include "graph/task_runner.h"

namespace velkor::graph {

inline constexpr Pos kUnknownPos = ~Pos{0};

struct EdgeChunk {
  struct Unknown {
    bool source = false;
    size_t at = 0;  // index into `sources` or `targets`
    core::NodeId id;
  };
  std::vector<Pos> sources;       // one per source with edges in this chunk
  std::vector<uint32_t> degrees;  // the edges of sources[i]
  std::vector<Pos> targets;       // the sources' edges, source by source
  std::vector<double> weights;    // one per target; empty when every weight is 1.0
  std::vector<Unknown> unknown;   // in the order met

  // Starts the edges of a new source (an unknown one is listed).
  void begin_source(Pos pos, const core::NodeId& id);
  // Adds an edge of the current source.
  void add_target(Pos pos, const core::NodeId& id, double weight);
  uint64_t bytes() const;
};

// Numbers the listed unknown ends chunk by chunk, appending new ids to
// `nodes`. False when the copy is full (2^32 - 1 nodes).
bool resolve_unknown_ends(std::vector<EdgeChunk>& chunks, PositionMap& positions, std::vector<core::NodeId>& nodes);

// The copy of `nodes` whose out-lists are the chunks' edges: type after
// type (`types` in order), each type's chunks in order. The chunks are
// released as they are copied.
GraphCopy assemble_graph_copy(std::vector<core::NodeId> nodes, std::vector<std::vector<EdgeChunk>>& types,
                              const TaskRunner& run_tasks);

}  // namespace velkor::graph
