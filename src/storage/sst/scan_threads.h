// File: storage/sst/scan_threads.h
//
// run_scan_tasks: how a scan spreads its work over threads. Tasks
// 0..count-1 each run once, on up to kScanThreads threads (the calling one
// included, fewer for fewer tasks); each thread first makes a state of its
// own (a Parquet reader, say), then takes the next task until none is left.
//
//   run_scan_tasks(groups, [&] { return Reader(file); },
//                  [&](Reader& reader, size_t group) { ... });
//
// The threads are the scan's own, as a snapshot has no handle on the
// client's I/O pool. A thread that cannot be started leaves its share to
// the others; `run` must not throw.
//
// Thread safety: `make_state` and `run` are called on several threads at
// once, `run` each time for a different task.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <system_error>
#include <thread>
#include <vector>

namespace velkor::storage {

inline constexpr size_t kScanThreads = 8;

template <class MakeState, class Run>
void run_scan_tasks(size_t count, const MakeState& make_state, const Run& run) {
  if (count == 0) return;
  std::atomic<size_t> next{0};
  auto work = [&] {
    auto state = make_state();
    for (size_t task = next++; task < count; task = next++) run(state, task);
  };
  const size_t threads = std::min(count, kScanThreads);
  std::vector<std::thread> helpers;
  helpers.reserve(threads - 1);
  for (size_t t = 1; t < threads; ++t) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // fewer threads: the others take what is left
    }
  }
  work();
  for (std::thread& helper : helpers) helper.join();
}

}  // namespace velkor::storage
