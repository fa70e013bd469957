// File: storage/mapped_buffer.h
//
// Large transient buffers taken straight from the system (anonymous
// mappings) rather than from the C library's heap.
//
// Why: glibc serves a request above its mmap threshold with a mapping, but
// the first time such a mapping is freed it raises the threshold to that
// size (up to 32 MiB). From then on buffers of a few MiB (a Parquet column
// chunk read on a pool thread, a WAL piece) come from the heap of whichever
// thread allocated them and stay there once freed; a bulk load that reads
// and frees such buffers on eight threads kept about 170 MiB of them
// resident on top of its batch. A buffer mapped here goes back to the
// system when it is freed and never moves that threshold.
//
// Thread safety: the functions are thread-safe; a MappedBytes is a plain
// owning value.
#pragma once

#include <cstddef>
#include <memory>

namespace velkor::storage {

// Buffers at least this large are worth a mapping of their own.
inline constexpr size_t kMappedBufferBytes = size_t{1} << 20;

// A fresh mapping of `size` bytes (zero-filled, page-aligned), or null when
// the system refuses one. REQUIRES: size > 0.
void* map_buffer(size_t size);
// Gives back a mapping of `size` bytes that map_buffer or remap_buffer made.
void unmap_buffer(void* data, size_t size);
// The mapping `data` of `old_size` bytes grown or shrunk to `new_size`
// (moved when need be, the common bytes kept), or null when the system
// refuses, the old mapping then left as it was.
void* remap_buffer(void* data, size_t old_size, size_t new_size);

// Frees a transient buffer: unmaps one of `mapped_size` bytes, or deletes
// one from the heap (mapped_size 0).
struct FreeTransientBuffer {
  size_t mapped_size = 0;
  void operator()(char* data) const;
};
using MappedBytes = std::unique_ptr<char[], FreeTransientBuffer>;

// A buffer of `size` bytes, not zero-filled as far as the caller may
// assume: mapped when that large (see above), else from the heap. Throws
// std::bad_alloc, as new does, when neither can be had.
MappedBytes make_transient_buffer(size_t size);

}  // namespace velkor::storage
