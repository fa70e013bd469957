#include "storage/io_pool.h"

#include <cassert>

namespace velkor::storage {
namespace {

// The pool whose worker the calling thread is, if any.
thread_local const IoPool* current_pool = nullptr;

}  // namespace

std::shared_ptr<IoPool> IoPool::create(size_t threads) {
  return std::shared_ptr<IoPool>(new IoPool(threads == 0 ? 1 : threads));
}

IoPool::IoPool(size_t threads) {
  threads_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { worker_loop(); });
}

IoPool::~IoPool() {
  assert(!on_pool_thread());
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  ready_.notify_all();
  for (std::thread& t : threads_) t.join();
}

bool IoPool::on_pool_thread() const { return current_pool == this; }

void IoPool::enqueue(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(job));
  }
  ready_.notify_one();
}

void IoPool::worker_loop() {
  current_pool = this;
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping and drained
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    job();
  }
}

}  // namespace velkor::storage
