// File: storage/sst/scan_threads.h
//
// run_scan_tasks: how a scan spreads its work over threads. Tasks
// 0..count-1 each run once, on up to kScanThreads threads (the calling one
// included, fewer for fewer tasks); each thread first makes a state of its
// own (a Parquet reader, say), then takes the next task until none is left.
//
//   run_scan_tasks(groups, [&] { return Reader(file); },
//                  [&](Reader& reader, size_t group) { ... }, &client_threads);
//
// The helpers are the kept threads of the client's scan cache (ScanThreads,
// started with the cache, so a first scan does not wait for threads to
// start) when given and free; else threads started for the one call. A
// thread that cannot be started leaves its share to the others; `run` must
// not throw.
//
// Thread safety: `make_state` and `run` are called on several threads at
// once, `run` each time for a different task. ScanThreads serves one call
// at a time; a call that finds it busy starts threads of its own.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace velkor::storage {

inline constexpr size_t kScanThreads = 8;

class ScanThreads {
 public:
  explicit ScanThreads(size_t helpers);
  ~ScanThreads();
  ScanThreads(const ScanThreads&) = delete;
  ScanThreads& operator=(const ScanThreads&) = delete;

  // Runs `work` on up to `helpers` of the kept threads and on this one,
  // returning once every run has returned; false, and nothing run, when
  // another call holds the threads or none could be started.
  bool try_run(size_t helpers, const std::function<void()>& work);

 private:
  void helper_loop();

  std::mutex busy_;  // held by the call using the threads
  std::mutex mutex_;
  std::condition_variable wake_;  // a new job, or stopping
  std::condition_variable done_;  // a helper finished its run
  const std::function<void()>* job_ = nullptr;  // guarded by mutex_
  uint64_t generation_ = 0;                     // guarded by mutex_; one per job
  size_t wanted_ = 0;                           // guarded by mutex_; helpers the job may take
  size_t taken_ = 0;                            // guarded by mutex_
  size_t finished_ = 0;                         // guarded by mutex_
  bool stopping_ = false;                       // guarded by mutex_
  std::vector<std::thread> threads_;
};

template <class MakeState, class Run>
void run_scan_tasks(size_t count, const MakeState& make_state, const Run& run, ScanThreads* kept = nullptr) {
  if (count == 0) return;
  std::atomic<size_t> next{0};
  std::function<void()> work = [&] {
    auto state = make_state();
    for (size_t task = next++; task < count; task = next++) run(state, task);
  };
  const size_t helpers = std::min(count, kScanThreads) - 1;
  if (helpers == 0) {
    work();
    return;
  }
  if (kept != nullptr && kept->try_run(helpers, work)) return;
  std::vector<std::thread> started;
  started.reserve(helpers);
  for (size_t t = 0; t < helpers; ++t) {
    try {
      started.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // fewer threads: the others take what is left
    }
  }
  work();
  for (std::thread& helper : started) helper.join();
}

}  // namespace velkor::storage
