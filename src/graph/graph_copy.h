// File: graph/graph_copy.h
//
// GraphCopy: the in-memory copy of a whole graph that the algorithms run on.
// Nodes are numbered densely 0..n-1 in first-seen order (the order in which
// the loader met them); `nodes[p]` is the id of position p. The out-edges
// form one compressed-sparse-row block: the edges of position p are
// [offsets[p], offsets[p+1]) in `targets` (positions) and `weights`, in the
// order the loader added them. Every added edge is one entry: parallel edges
// and self-loops are ordinary entries.
//
//   GraphCopyBuilder b;
//   b.add_node(id);                       // nodes first, in scan order
//   b.add_edge(src, dst, weight);         // then edges; unknown ends join
//   GraphCopy g = std::move(b).finish();
//
// Positions are 32-bit: a builder refuses the node after 2^32 - 1.
//
// Thread safety: a builder is used by one thread; a finished copy is
// immutable and may be read by any number of threads.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/node_id.h"

namespace velkor::graph {

using Pos = uint32_t;

struct GraphCopy {
  std::vector<core::NodeId> nodes;
  std::vector<uint64_t> offsets;  // nodes.size() + 1 entries, first 0
  std::vector<Pos> targets;
  std::vector<double> weights;

  size_t node_count() const { return nodes.size(); }
  size_t edge_count() const { return targets.size(); }
  // The bytes the four arrays hold.
  uint64_t memory_bytes() const {
    return nodes.capacity() * sizeof(core::NodeId) + offsets.capacity() * sizeof(uint64_t) +
           targets.capacity() * sizeof(Pos) + weights.capacity() * sizeof(double);
  }
  std::span<const Pos> out(Pos p) const {
    return {targets.data() + offsets[p], static_cast<size_t>(offsets[p + 1] - offsets[p])};
  }
  std::span<const double> out_weights(Pos p) const {
    return {weights.data() + offsets[p], static_cast<size_t>(offsets[p + 1] - offsets[p])};
  }
};

// Open-addressing map from NodeId to position (linear probing, power-of-two
// table kept at most half full).
class PositionMap {
 public:
  PositionMap() = default;
  explicit PositionMap(std::span<const core::NodeId> ids);

  // The position of `id`, inserting it with `next` when absent; the second
  // value is true when inserted.
  std::pair<Pos, bool> find_or_insert(const core::NodeId& id, Pos next);
  std::optional<Pos> find(const core::NodeId& id) const;
  // Room for `count` ids in all without growing.
  void reserve(size_t count);
  // A hint that `id` will be looked up soon (its slot is fetched early).
  void prefetch(const core::NodeId& id) const;
  size_t size() const { return size_; }
  uint64_t memory_bytes() const { return slots_.size() * sizeof(Slot); }

 private:
  // The id as two machine words, compared without a byte loop.
  struct Key {
    uint64_t a = 0;
    uint64_t b = 0;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct Slot {
    Key key;
    Pos pos = kEmpty;
  };
  static constexpr Pos kEmpty = ~Pos{0};
  void grow();
  static Key key_of(const core::NodeId& id);
  static uint64_t hash(const Key& key);

  std::vector<Slot> slots_;
  size_t size_ = 0;
};

class GraphCopyBuilder {
 public:
  // Adds `id` when it is new. False only when the copy is full (2^32 - 1
  // nodes).
  bool add_node(const core::NodeId& id);
  // Adds the source, then the target (when new), then the edge.
  bool add_edge(const core::NodeId& src, const core::NodeId& dst, double weight);
  // The edges from `src` to each of `dsts`, weighted by `weights` (all 1.0
  // when it is empty), in order. False only when the copy is full.
  bool add_edges(const core::NodeId& src, std::span<const core::NodeId> dsts, std::span<const double> weights);
  size_t node_count() const { return nodes_.size(); }
  size_t edge_count() const { return edge_targets_.size(); }
  // What the builder holds now, and about what the finished copy will hold.
  uint64_t estimated_bytes() const;

  GraphCopy finish() &&;

 private:
  std::optional<Pos> position(const core::NodeId& id);

  PositionMap positions_;
  std::vector<core::NodeId> nodes_;
  std::vector<Pos> edge_sources_;
  std::vector<Pos> edge_targets_;
  std::vector<double> edge_weights_;
};

}  // namespace velkor::graph
