#include "storage/io_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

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

// A frame left early (std::bad_alloc between submit and get) drops its
// ScopedFutures first: each waits for its task, which may still be reading
// the frame's locals.
TEST(IoPool, AScopedFutureDroppedEarlyWaitsForItsTask) {
  auto pool = IoPool::create(2);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> finished{false};
  std::thread releaser;
  {
    ScopedFuture<void> pending = pool->submit([&] {
      released.wait();
      finished = true;
    });
    releaser = std::thread([&] { release.set_value(); });
  }
  EXPECT_TRUE(finished.load());
  releaser.join();
  ScopedFuture<int> taken = pool->submit([] { return 7; });
  EXPECT_EQ(taken.get(), 7);
  EXPECT_FALSE(taken.valid());  // nothing left to wait for when it goes
}

// What a task captured is gone by the time its result is seen: a caller
// that drops its own references after get() (a flush that uploaded through
// the store, then a client closed) must not leave a worker thread holding
// the last reference to the store or the pool.
TEST(IoPool, ATasksCapturesAreReleasedBeforeItsResultIsSeen) {
  struct SlowToRelease {
    std::shared_ptr<std::atomic<bool>> released;
    ~SlowToRelease() {
      if (!released) return;  // moved from
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      released->store(true);
    }
    SlowToRelease(std::shared_ptr<std::atomic<bool>> r) : released(std::move(r)) {}
    SlowToRelease(SlowToRelease&& other) noexcept = default;
  };
  // Whether the worker or get() let go of the task last was a race: many
  // rounds make sure it is not decided by luck.
  auto pool = IoPool::create(2);
  for (int i = 0; i < 30; ++i) {
    auto released = std::make_shared<std::atomic<bool>>(false);
    auto future = pool->submit([capture = SlowToRelease(released)] { return 1; });
    EXPECT_EQ(future.get(), 1);
    EXPECT_TRUE(released->load());
  }
}

// A task whose captures hold the pool can end up dropping its last
// reference on one of the pool's own threads; the pool is then freed there
// without joining that thread, and the rest of its queue still runs.
TEST(IoPool, LastReferenceDroppedOnItsOwnThread) {
  std::atomic<int> done{0};
  std::promise<void> dropped;
  std::shared_future<void> go = dropped.get_future().share();
  auto pool = IoPool::create(1);
  std::weak_ptr<IoPool> watch = pool;
  (void)pool->submit([keep = pool, go] { go.wait(); });
  for (int i = 0; i < 5; ++i) (void)pool->submit([&done] { ++done; });
  pool.reset();  // the first task's captures now hold the only reference
  dropped.set_value();
  for (int i = 0; i < 60000 && (!watch.expired() || done.load() < 5); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(done.load(), 5);
}

}  // namespace
}  // namespace velkor::storage
