// File: core/stack_room.h
//
// How much call stack the running thread has left. Recursive walks whose
// depth the input controls (plan walks, value conversions) ask this before
// they go deep, so a thread made with a small stack (a Python thread after
// `threading.stack_size`) gets a clear error instead of a crash.
//
// The thread's stack bounds come from the thread library once per thread and
// are kept in a thread-local; a thread whose bounds cannot be read is taken
// to have room enough (the checks then never refuse).
//
// Thread safety: every function reads only the calling thread's own state.
#pragma once

#include <cstddef>

namespace velkor::core {

// Bytes between the caller's frame and the lowest usable address of the
// running thread's stack (its guard page excluded). SIZE_MAX when the bounds
// are unknown.
size_t stack_room();

// The running thread's usable stack size in bytes; SIZE_MAX when unknown.
size_t stack_size();

// True when fewer than `bytes` remain below the caller's frame.
inline bool stack_room_below(size_t bytes) { return stack_room() < bytes; }

}  // namespace velkor::core
