// File: storage/sst/write_memory_pool.h
//
// write_pool: the Arrow memory pool of the table writers and the bulk
// loaders, the system allocator. Arrow's default pool keeps pages it freed
// for a while before it returns them, so the buffers of one stage of a
// load or a flush would still be resident when the next stage allocates;
// with the system allocator each stage's peak is its own.
//
// Thread safety: the pool is process-wide and thread-safe.
#pragma once

#include <arrow/memory_pool.h>

namespace velkor::storage {

inline arrow::MemoryPool* write_pool() { return arrow::system_memory_pool(); }

}  // namespace velkor::storage
