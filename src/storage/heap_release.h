// File: storage/heap_release.h
//
// release_free_heap: hands the pages of freed heap memory back to the
// system. The C library keeps memory a program frees for its next
// allocations, but a large stage (a bulk load, a commit of millions of
// mutations, a flush) frees far more than the next one reuses from the
// heap: the next stage's large buffers come from fresh mappings, so the
// kept pages would only add to the peak. Only glibc offers this
// (malloc_trim); with another C library it does nothing.
//
// It costs a walk of the heap and a system call per free run of pages
// (up to tenths of a second after the largest stages), so callers use it
// only after a stage of at least kHeapReleaseMutations mutations (and a
// flush after each table of a memtable that large).
//
// Thread safety: safe from any thread (the C library locks its heap;
// release_read_pages touches only the pages given).
#pragma once

#include <cstddef>

namespace velkor::storage {

inline constexpr size_t kHeapReleaseMutations = size_t{1} << 20;

void release_free_heap();

// Hands back the whole pages inside [begin, end) of a live allocation
// (the ends rounded inward) that is never read again before it is freed:
// later reads of those bytes see zeros. A replay reads a segment of
// hundreds of MiB once, front to back, while it builds the memtable; its
// pages go back as the decode passes them rather than all at its end.
void release_read_pages(const char* begin, const char* end);

}  // namespace velkor::storage
