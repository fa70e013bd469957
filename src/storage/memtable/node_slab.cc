/*
 * Builds each slab's header inside the mapping that holds its slots, so one unmap ends both.
 */
#include "storage/memtable/node_slab.h"

#include <new>

#include "storage/mapped_buffer.h"

namespace velkor::storage {

NodeSlab* NodeSlab::make(size_t slot_size, size_t capacity) {
  const size_t bytes = kHeader + slot_size * capacity;
  void* memory = map_buffer(bytes);
  if (memory == nullptr) return nullptr;
  return new (memory) NodeSlab(slot_size, capacity, bytes);
}

size_t NodeSlab::slots_per_slab(size_t slot_size) { return (kBytes - kHeader) / slot_size; }

void NodeSlab::drop(size_t count) {
  if (count == 0) return;
  // fetch_sub returns the count from before: dropping 3 when 3 are left reaches zero.
  if (live_.fetch_sub(count, std::memory_order_acq_rel) != count) return;
  // Copied out first, as the destructor ends the object holding it.
  const size_t bytes = bytes_;
  this->~NodeSlab();
  unmap_buffer(this, bytes);
}

}  // namespace velkor::storage
