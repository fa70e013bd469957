/*
 * Packs edges gathered in pieces into one compressed-sparse-row copy. Chunks collect sources,
 * degrees and targets, holding a placeholder where an end has no position yet. Those placeholders
 * are patched through the shared map and node list, which grow together. Assembly then counts
 * degrees, sums them into offsets and copies the ranges; it indexes by source position, so the
 * ends must be resolved first.
 */
#include "graph/edge_chunks.h"

#include <algorithm>
#include <utility>

namespace velkor::graph {

void EdgeChunk::begin_source(Pos pos, const core::NodeId& id) {
  if (pos == kUnknownPos) unknown.push_back(Unknown{true, sources.size(), id});
  sources.push_back(pos);
  degrees.push_back(0);
}

void EdgeChunk::add_target(Pos pos, const core::NodeId& id, double weight) {
  // The index is taken before the push below, so it names the entry this edge is about to fill.
  if (pos == kUnknownPos) unknown.push_back(Unknown{false, targets.size(), id});
  if (!weights.empty()) {
    weights.push_back(weight);
  } else if (weight != 1.0) {
    weights.assign(targets.size(), 1.0);  // the weights so far, all 1.0
    weights.push_back(weight);
  }
  targets.push_back(pos);
  ++degrees.back();
}

uint64_t EdgeChunk::bytes() const {
  return sources.capacity() * sizeof(Pos) + degrees.capacity() * sizeof(uint32_t) +
         targets.capacity() * sizeof(Pos) + weights.capacity() * sizeof(double) +
         unknown.capacity() * sizeof(Unknown);
}

bool resolve_unknown_ends(std::vector<EdgeChunk>& chunks, PositionMap& positions, std::vector<core::NodeId>& nodes) {
  // Keeps positions below ~Pos{0}, the value that marks an unknown end.
  constexpr size_t kMaxNodes = ~Pos{0} - 1;
  for (EdgeChunk& chunk : chunks) {
    for (const EdgeChunk::Unknown& u : chunk.unknown) {
      Pos pos;
      // An id listed twice is found here the second time, because its first entry inserted it.
      if (auto known = positions.find(u.id)) {
        pos = *known;
      } else {
        if (nodes.size() >= kMaxNodes) return false;
        pos = positions.find_or_insert(u.id, static_cast<Pos>(nodes.size())).first;
        nodes.push_back(u.id);
      }
      (u.source ? chunk.sources : chunk.targets)[u.at] = pos;
    }
    std::vector<EdgeChunk::Unknown>().swap(chunk.unknown);
  }
  return true;
}

GraphCopy assemble_graph_copy(std::vector<core::NodeId> nodes, std::vector<std::vector<EdgeChunk>>& types,
                              const TaskRunner& run_tasks) {
  GraphCopy g;
  const size_t n = nodes.size();
  g.offsets.assign(n + 1, 0);
  for (const std::vector<EdgeChunk>& chunks : types) {
    for (const EdgeChunk& chunk : chunks) {
      // Degrees are counted one entry late so that the running sum yields starts: degrees 2, 0, 1
      // give 0, 2, 0, 1 and then 0, 2, 2, 3.
      for (size_t i = 0; i < chunk.sources.size(); ++i) g.offsets[chunk.sources[i] + 1] += chunk.degrees[i];
    }
  }
  for (size_t i = 0; i < n; ++i) g.offsets[i + 1] += g.offsets[i];
  const uint64_t m = g.offsets[n];
  g.targets.resize(m);
  g.weights.resize(m);
  // Where each position's next edge goes. Within one type a source has its
  // edges in one chunk, so the chunks of a type write disjoint ranges.
  std::vector<uint64_t> fill(g.offsets.begin(), g.offsets.end() - 1);
  for (std::vector<EdgeChunk>& chunks : types) {
    // run_tasks must return only when its tasks are done: the next type starts from the fill
    // values left here, and the chunks are freed below.
    run_tasks(chunks.size(), [&](size_t c) {
      EdgeChunk& chunk = chunks[c];
      size_t e = 0;
      for (size_t i = 0; i < chunk.sources.size(); ++i) {
        const uint32_t degree = chunk.degrees[i];
        const uint64_t at = fill[chunk.sources[i]];
        std::copy_n(chunk.targets.data() + e, degree, g.targets.data() + at);
        if (chunk.weights.empty()) {
          std::fill_n(g.weights.data() + at, degree, 1.0);
        } else {
          std::copy_n(chunk.weights.data() + e, degree, g.weights.data() + at);
        }
        fill[chunk.sources[i]] = at + degree;
        e += degree;
      }
      // Frees this chunk's arrays as soon as they are copied, while other chunks may still be
      // waiting.
      chunk = EdgeChunk();
    });
    std::vector<EdgeChunk>().swap(chunks);
  }
  g.nodes = std::move(nodes);
  return g;
}

}  // namespace velkor::graph
