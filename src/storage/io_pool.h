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
// A task's captures are destroyed on the worker before its result is
// published: once get() returns, the pool holds nothing of the task. A
// caller that then drops its own references (a flush that uploaded through
// a store the task shared, then a closed client) frees the store and the
// pool itself, never a worker thread some time later.
//
// Ownership: shared by the client and the stores it opens (they keep a
// std::shared_ptr). Destruction finishes the queued tasks, then joins the
// threads. Should the last reference still go on one of the pool's own
// threads (a task whose captures hold the pool, its caller gone), that
// thread is detached instead of joined and drains the queue by itself.
//
// Thread safety: submit() and run() are safe from any thread. Tasks must not
// throw (errors are values in this code base); a throwing task would reach
// its future's get().
//
// A task that refers to its caller's locals is held through a ScopedFuture
// (below): std::bad_alloc may still unwind the caller between submit() and
// get(), and the task must not go on reading the frame it leaves.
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
    auto promise = std::make_shared<std::promise<R>>();
    std::future<R> future = promise->get_future();
    // std::function needs a copyable callable; the job is never copied, so
    // `callable` is the task's only owner and run_then_publish frees it.
    auto callable = std::make_shared<std::decay_t<F>>(std::forward<F>(task));
    enqueue([promise, callable]() mutable { run_then_publish(*promise, callable); });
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
  // What the workers share. They hold it, not the pool, so a worker left
  // running after the pool is freed (see the destructor) can drain the
  // queue and stop.
  struct Queue {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::function<void()>> jobs;  // guarded by mutex
    bool stopping = false;                   // guarded by mutex
  };

  template <class R, class Task>
  static void run_then_publish(std::promise<R>& promise, std::shared_ptr<Task>& task) {
    try {
      if constexpr (std::is_void_v<R>) {
        (*task)();
        task.reset();
        promise.set_value();
      } else {
        R result = (*task)();
        task.reset();
        promise.set_value(std::move(result));
      }
    } catch (...) {
      task.reset();
      promise.set_exception(std::current_exception());
    }
  }

  // Throws std::system_error when a thread cannot be started.
  explicit IoPool(size_t threads);
  void stop_workers();
  void enqueue(std::function<void()> job);
  static void worker_loop(const std::shared_ptr<Queue>& queue);

  std::shared_ptr<Queue> queue_;      // constant after construction
  std::vector<std::thread> threads_;  // constant after construction
};

// A future that, dropped before its result was taken, first waits for the
// task. The caller's frame then outlives every task that captured part of it
// by reference, also when an exception leaves the frame early. Declare it
// after what its task refers to, so that it is destroyed first.
template <class R>
class ScopedFuture {
 public:
  ScopedFuture() = default;
  // Implicit: `ScopedFuture<R> f = pool->submit(...)` and push_back into a
  // vector of them read like the plain future.
  ScopedFuture(std::future<R>&& future) noexcept : future_(std::move(future)) {}  // NOLINT
  ScopedFuture(ScopedFuture&&) noexcept = default;
  ScopedFuture& operator=(ScopedFuture&& other) noexcept {
    wait_if_pending();
    future_ = std::move(other.future_);
    return *this;
  }
  ScopedFuture(const ScopedFuture&) = delete;
  ScopedFuture& operator=(const ScopedFuture&) = delete;
  ~ScopedFuture() { wait_if_pending(); }

  bool valid() const { return future_.valid(); }
  void wait() const { future_.wait(); }
  R get() { return future_.get(); }

 private:
  void wait_if_pending() noexcept {
    if (future_.valid()) future_.wait();
  }

  std::future<R> future_;
};

template <class R>
ScopedFuture(std::future<R>&&) -> ScopedFuture<R>;

}  // namespace velkor::storage
