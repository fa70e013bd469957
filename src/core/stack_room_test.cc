#include "core/stack_room.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "core/thread_with_stack_test_support.h"

namespace velkor::core {
namespace {

struct Seen {
  size_t size = 0;
  size_t room_at_start = 0;
  size_t room_deep = 0;
};

// Spends at least `levels` KiB of stack, then records the room left.
__attribute__((noinline)) size_t room_after(int levels) {
  volatile char block[1024];
  std::memset(const_cast<char*>(block), levels, sizeof block);
  const size_t room = levels == 0 ? stack_room() : room_after(levels - 1);
  return room + block[0] * 0;
}

// Runs on a new thread with a stack of `bytes` and records what it sees.
Seen on_thread_with_stack(size_t bytes) {
  Seen seen;
  run_on_thread_with_stack(bytes, [&] {
    seen.size = stack_size();
    seen.room_at_start = stack_room();
    seen.room_deep = room_after(64);
  });
  return seen;
}

TEST(StackRoom, MeasuresTheThreadsOwnStack) {
  for (size_t kib : {128, 512, 4096}) {
    SCOPED_TRACE(kib);
    const size_t bytes = kib * 1024;
    const Seen seen = on_thread_with_stack(bytes);
    // The usable size is the requested one less at most the guard page and
    // the thread library's own block at the top; the library may reuse a
    // cached stack up to four times the size asked for.
    EXPECT_LE(seen.size, 4 * bytes);
    EXPECT_GT(seen.size, bytes - 64 * 1024);
    EXPECT_LE(seen.room_at_start, seen.size);
    EXPECT_GT(seen.room_at_start, seen.size - 32 * 1024);
#if !defined(__SANITIZE_ADDRESS__)
    // 64 frames of at least a KiB each (a sanitizer may move the blocks off
    // the thread's stack).
    EXPECT_LE(seen.room_deep + 64 * 1024, seen.room_at_start);
#endif
    EXPECT_LT(seen.room_deep, seen.room_at_start);
  }
}

TEST(StackRoom, RoomBelowComparesWithTheRoomLeft) {
  const size_t room = stack_room();
  ASSERT_GT(room, 0u);
  EXPECT_TRUE(stack_room_below(SIZE_MAX));
  EXPECT_FALSE(stack_room_below(0));
  EXPECT_LE(room, stack_size());
}

}  // namespace
}  // namespace velkor::core
