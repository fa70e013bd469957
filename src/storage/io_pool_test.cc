#include "storage/io_pool.h"

#include <gtest/gtest.h>

#include <atomic>

namespace velkor::storage {
namespace {

TEST(IoPool, RunsTasksOnItsThreadsAndReturnsResults) {
  auto pool = IoPool::create(2);
  EXPECT_EQ(pool->size(), 2u);
  EXPECT_FALSE(pool->on_pool_thread());
  EXPECT_TRUE(pool->run([&] { return pool->on_pool_thread(); }));
  std::vector<std::future<int>> futures;
  for (int i = 0; i < 50; ++i) futures.push_back(pool->submit([i] { return i * i; }));
  int sum = 0;
  for (auto& f : futures) sum += f.get();
  EXPECT_EQ(sum, 40425);
}

// Pool work that waits for more pool work (a fanned-out put that syncs its
// file) must not deadlock, however many such tasks are in flight.
TEST(IoPool, NestedRunExecutesInline) {
  auto pool = IoPool::create(1);
  std::vector<std::future<int>> outer;
  for (int i = 0; i < 4; ++i) {
    outer.push_back(pool->submit([&pool, i] { return pool->run([i] { return i + 1; }); }));
  }
  int sum = 0;
  for (auto& f : outer) sum += f.get();
  EXPECT_EQ(sum, 10);
}

TEST(IoPool, DestructionFinishesQueuedWork) {
  std::atomic<int> done{0};
  {
    auto pool = IoPool::create(1);
    for (int i = 0; i < 20; ++i) (void)pool->submit([&] { ++done; });
  }
  EXPECT_EQ(done.load(), 20);
}

}  // namespace
}  // namespace velkor::storage
