// File: storage/memtable/node_slab.h
//
// NodeSlab: one anonymous mapping that holds many tree nodes of the same
// size side by side, for the millions of nodes one large merge makes.
//
// Why: a merge builds its nodes on one thread, in one heap of the C
// library; the flush frees them on eight threads, each free a
// compare-and-swap on that heap's shared free lists, and most of a drained
// flush's grouping went to those frees. Nodes in a slab are freed by their
// destructor and one count: the slab's last node gives its pages straight
// back to the system, with no heap trim.
//
// The slab counts its slots, not its nodes: it starts with every slot
// counted, each freed node and each slot its filler gives up (close)
// takes one off, and the one that reaches zero unmaps it.
//
// Thread safety: drop may be called from any thread; slot and close are
// for the one thread that fills the slab.
#pragma once

#include <atomic>
#include <cstddef>

namespace velkor::storage {

class NodeSlab {
 public:
  // A slab of `capacity` slots of `slot_size` bytes (a multiple of the
  // objects' alignment, which is at most 16), or
  // null when the system refuses the mapping. REQUIRES: capacity > 0.
  static NodeSlab* make(size_t slot_size, size_t capacity);

  // Largest slab make is asked for: slabs of this size are the bulk of a
  // large merge's.
  static constexpr size_t kBytes = size_t{2} << 20;
  // How many slots of `slot_size` bytes a slab of kBytes holds.
  static size_t slots_per_slab(size_t slot_size);

  size_t capacity() const { return capacity_; }
  // The memory of slot `i`. REQUIRES: i < capacity().
  void* slot(size_t i) { return reinterpret_cast<char*>(this) + kHeader + i * slot_size_; }

  // Takes `count` slots off the count; the one that reaches zero unmaps
  // the slab (the caller must not touch it afterwards).
  void drop(size_t count = 1);

 private:
  static constexpr size_t kHeader = 64;

  NodeSlab(size_t slot_size, size_t capacity, size_t bytes)
      : live_(capacity), slot_size_(slot_size), capacity_(capacity), bytes_(bytes) {}

  std::atomic<size_t> live_;
  size_t slot_size_;
  size_t capacity_;
  size_t bytes_;
};

static_assert(sizeof(NodeSlab) <= 64);

}  // namespace velkor::storage
