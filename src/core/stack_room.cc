#include "core/stack_room.h"

#include <pthread.h>

#include <cstdint>

namespace velkor::core {
namespace {

struct StackBounds {
  uintptr_t low = 0;  // lowest usable address; 0 when unknown
  size_t size = SIZE_MAX;
};

StackBounds read_bounds() {
  StackBounds bounds;
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return bounds;
  void* address = nullptr;
  size_t size = 0;
  if (pthread_attr_getstack(&attr, &address, &size) == 0 && address != nullptr && size > 0) {
    bounds.low = reinterpret_cast<uintptr_t>(address);
    bounds.size = size;
  }
  pthread_attr_destroy(&attr);
  return bounds;
}

// Read on the thread's first question: the bounds of a thread never change.
const StackBounds& thread_bounds() {
  thread_local const StackBounds bounds = read_bounds();
  return bounds;
}

}  // namespace

size_t stack_room() {
  const StackBounds& bounds = thread_bounds();
  if (bounds.low == 0) return SIZE_MAX;
  // The frame address, not a local's: a sanitizer may keep locals on a heap
  // "fake stack", while frames stay on the thread's own.
  const auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  return here > bounds.low ? here - bounds.low : 0;
}

size_t stack_size() { return thread_bounds().size; }

}  // namespace velkor::core
