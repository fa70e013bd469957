// File: storage/io_pool.h
//
// IoPool: a small fixed pool of threads that a client owns for blocking
// file work (fsync, taking the local store's lock file) and for fanning out
// store calls (uploading a flush's tables at once).
//
//   auto pool = IoPool::create(4);
//   std::future<int> f = pool->submit([] { return 42; });
//   int v = pool->run([] { return 7; });  // submit and wait
//
// run() called from one of the pool's own threads executes the task inline,
// so a task that itself waits for pool work (a fanned-out put that syncs its
// file) can never deadlock the pool.
//
// Ownership: shared by the client and the stores it opens (they keep a
// std::shared_ptr). Destruction finishes the queued tasks, then joins the
// threads; it must not run on one of the pool's threads.
//
// Thread safety: submit() and run() are safe from any thread. Tasks must not
// throw (errors are values in this code base); a throwing task would reach
// its future's get().
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace velkor::storage {

class IoPool {
 public:
  static std::shared_ptr<IoPool> create(size_t threads);
  ~IoPool();
  IoPool(const IoPool&) = delete;
  IoPool& operator=(const IoPool&) = delete;

  size_t size() const { return threads_.size(); }

  template <class F>
  auto submit(F&& task) -> std::future<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    auto packaged = std::make_shared<std::packaged_task<R()>>(std::forward<F>(task));
    std::future<R> future = packaged->get_future();
    enqueue([packaged] { (*packaged)(); });
    return future;
  }

  template <class F>
  auto run(F&& task) -> std::invoke_result_t<F> {
    if (on_pool_thread()) return std::forward<F>(task)();
    return submit(std::forward<F>(task)).get();
  }

  // True when the calling thread is one of this pool's threads.
  bool on_pool_thread() const;

 private:
  explicit IoPool(size_t threads);
  void enqueue(std::function<void()> job);
  void worker_loop();

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;  // guarded by mutex_
  bool stopping_ = false;                    // guarded by mutex_
  std::vector<std::thread> threads_;         // constant after construction
};

}  // namespace velkor::storage
