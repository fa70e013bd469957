// run_scan_tasks runs every task exactly once, on the kept threads when
// they are free (several calls in turn, or at once from several threads,
// the busy ones falling back to threads of their own) and without them;
// each thread makes its state once.
#include "storage/sst/scan_threads.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace velkor::storage {
namespace {

// Runs `count` tasks and checks each ran once; returns the threads used.
std::set<std::thread::id> run_and_check(size_t count, ScanThreads* kept) {
  std::vector<std::atomic<int>> runs(count);
  std::mutex lock;
  std::set<std::thread::id> threads;
  std::atomic<int> states{0};
  run_scan_tasks(
      count,
      [&] {
        ++states;
        return std::this_thread::get_id();
      },
      [&](std::thread::id& owner, size_t task) {
        EXPECT_EQ(owner, std::this_thread::get_id());
        ++runs[task];
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        std::lock_guard guard(lock);
        threads.insert(owner);
      },
      kept);
  for (size_t t = 0; t < count; ++t) EXPECT_EQ(runs[t].load(), 1) << "task " << t;
  EXPECT_LE(static_cast<size_t>(states.load()), std::min(count, kScanThreads));
  return threads;
}

TEST(ScanThreadsTest, EveryTaskRunsOnceWithOrWithoutKeptThreads) {
  ScanThreads kept(kScanThreads - 1);
  for (size_t count : {size_t{0}, size_t{1}, size_t{3}, size_t{8}, size_t{40}}) {
    SCOPED_TRACE(count);
    std::set<std::thread::id> used = run_and_check(count, &kept);
    EXPECT_LE(used.size(), std::min(count, kScanThreads));
    if (count == 1) EXPECT_EQ(used, std::set<std::thread::id>{std::this_thread::get_id()});
    run_and_check(count, nullptr);
  }
  // Calls in turn reuse the kept threads.
  for (int call = 0; call < 50; ++call) run_and_check(16, &kept);
}

TEST(ScanThreadsTest, CallsAtOnceShareOrFallBack) {
  ScanThreads kept(kScanThreads - 1);
  std::vector<std::thread> callers;
  for (int c = 0; c < 4; ++c) {
    callers.emplace_back([&] {
      for (int call = 0; call < 20; ++call) run_and_check(12, &kept);
    });
  }
  for (std::thread& caller : callers) caller.join();
}

TEST(ScanThreadsTest, HeldThreadsRefuseASecondCallAndStopWhenIdle) {
  ScanThreads kept(2);
  std::atomic<bool> inner_ran{false};
  bool inner_kept = true;
  std::atomic<bool> once{false};
  std::function<void()> inner = [&] { inner_ran = true; };
  std::function<void()> outer = [&] {
    if (!once.exchange(true)) inner_kept = kept.try_run(1, inner);
  };
  EXPECT_TRUE(kept.try_run(2, outer));
  EXPECT_FALSE(inner_kept);  // the threads were held by the outer call
  EXPECT_FALSE(inner_ran);
  ScanThreads none(0);
  EXPECT_FALSE(none.try_run(3, inner));
}

}  // namespace
}  // namespace velkor::storage
