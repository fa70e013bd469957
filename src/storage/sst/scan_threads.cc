#include "storage/sst/scan_threads.h"

namespace velkor::storage {

ScanThreads::ScanThreads(size_t helpers) {
  threads_.reserve(helpers);
  for (size_t t = 0; t < helpers; ++t) {
    try {
      threads_.emplace_back([this] { helper_loop(); });
    } catch (const std::system_error&) {
      break;  // fewer kept threads
    }
  }
}

ScanThreads::~ScanThreads() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

bool ScanThreads::try_run(size_t helpers, const std::function<void()>& work) {
  std::unique_lock busy(busy_, std::try_to_lock);
  if (!busy.owns_lock() || threads_.empty()) return false;
  const size_t wake = std::min(helpers, threads_.size());
  {
    std::lock_guard lock(mutex_);
    job_ = &work;
    ++generation_;
    wanted_ = wake;
    taken_ = 0;
    finished_ = 0;
  }
  // Wake only as many helpers as the job may take: each woken thread costs
  // a futex wake and a reschedule, and a lookup's side-car check wants one.
  if (wake == threads_.size()) {
    wake_.notify_all();
  } else {
    for (size_t i = 0; i < wake; ++i) wake_.notify_one();
  }
  work();
  std::unique_lock lock(mutex_);
  wanted_ = taken_;  // a helper not yet started leaves the job alone
  done_.wait(lock, [&] { return finished_ == taken_; });
  job_ = nullptr;
  return true;
}

void ScanThreads::helper_loop() {
  uint64_t seen = 0;
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
    if (stopping_) return;
    seen = generation_;
    if (taken_ >= wanted_) continue;
    ++taken_;
    const std::function<void()>* job = job_;
    lock.unlock();
    (*job)();
    lock.lock();
    if (++finished_ == taken_) done_.notify_all();
  }
}

}  // namespace velkor::storage
