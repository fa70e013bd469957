/*
 * Gets transient buffers from the heap or from anonymous mappings by size, and the deleter's
 * recorded size later selects the matching release.
 */
#include "storage/mapped_buffer.h"

#include <sys/mman.h>

#include <new>

namespace velkor::storage {
void* map_buffer(size_t size) {
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

void unmap_buffer(void* data, size_t size) {
  if (data != nullptr) (void)::munmap(data, size);
}

void* remap_buffer(void* data, size_t old_size, size_t new_size) {
  // Without MREMAP_MAYMOVE, growth would fail whenever the adjacent addresses are taken.
  void* p = ::mremap(data, old_size, new_size, MREMAP_MAYMOVE);
  return p == MAP_FAILED ? nullptr : p;
}

void FreeTransientBuffer::operator()(char* data) const {
  if (mapped_size == 0) {
    delete[] data;
  } else {
    unmap_buffer(data, mapped_size);
  }
}

MappedBytes make_transient_buffer(size_t size) {
  // 1048575 bytes still come from the heap, 1048576 are mapped, so a recorded size of 0 never
  // denotes a mapping.
  if (size < kMappedBufferBytes) return MappedBytes(new char[size], FreeTransientBuffer{0});
  void* mapped = map_buffer(size);
  if (mapped == nullptr) throw std::bad_alloc();
  return MappedBytes(static_cast<char*>(mapped), FreeTransientBuffer{size});
}

}  // namespace velkor::storage
