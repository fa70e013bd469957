// File: storage/sst/write_memory_pool.h
//
// write_pool: the Arrow memory pool of the table writers and the bulk
// loaders. Arrow's default pool keeps pages it freed for a while before it
// returns them, so the buffers of one stage of a load or a flush would
// still be resident when the next stage allocates; this pool takes small
// buffers from the system allocator and maps buffers of at least
// kMappedBufferBytes itself (storage/mapped_buffer.h), so each stage's peak
// is its own and a freed column chunk never stays in a thread's heap.
//
// Thread safety: the pool is process-wide and thread-safe.
#pragma once

#include <arrow/memory_pool.h>

namespace velkor::storage {

arrow::MemoryPool* write_pool();

}  // namespace velkor::storage
