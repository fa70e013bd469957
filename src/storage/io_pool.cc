#include "storage/io_pool.h"

namespace velkor::storage {
namespace {

// The queue of the pool whose worker the calling thread is, if any. A
// detached worker keeps its queue alive, so the address is never reused
// while the thread can still compare it.
thread_local const void* current_queue = nullptr;

}  // namespace

std::shared_ptr<IoPool> IoPool::create(size_t threads) {
  return std::shared_ptr<IoPool>(new IoPool(threads == 0 ? 1 : threads));
}

IoPool::IoPool(size_t threads) : queue_(std::make_shared<Queue>()) {
  threads_.reserve(threads);
  try {
    for (size_t i = 0; i < threads; ++i) threads_.emplace_back([queue = queue_] { worker_loop(queue); });
  } catch (...) {
    // No thread left to start (a process limit): the ones running are
    // stopped, as a joinable std::thread must never be destroyed.
    stop_workers();
    throw;
  }
}

IoPool::~IoPool() { stop_workers(); }

void IoPool::stop_workers() {
  {
    std::lock_guard lock(queue_->mutex);
    queue_->stopping = true;
  }
  queue_->ready.notify_all();
  for (std::thread& t : threads_) {
    // A thread cannot join itself: the worker freeing the pool finishes its
    // job, drains what is left and stops on its own.
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
}

bool IoPool::on_pool_thread() const { return current_queue == queue_.get(); }

void IoPool::enqueue(std::function<void()> job) {
  {
    std::lock_guard lock(queue_->mutex);
    queue_->jobs.push_back(std::move(job));
  }
  queue_->ready.notify_one();
}

void IoPool::worker_loop(const std::shared_ptr<Queue>& queue) {
  current_queue = queue.get();
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(queue->mutex);
      queue->ready.wait(lock, [&] { return queue->stopping || !queue->jobs.empty(); });
      if (queue->jobs.empty()) return;  // stopping and drained
      job = std::move(queue->jobs.front());
      queue->jobs.pop_front();
    }
    job();
  }
}

}  // namespace velkor::storage
