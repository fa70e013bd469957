/*
 * Hands out task numbers from one shared atomic counter, so whichever thread is free takes the
 * next read, and the same loop serves both the threaded and the one-thread case.
 */
#include "storage/read/spread_reads.h"

#include <algorithm>
#include <atomic>
#include <optional>

#include "storage/read/read_deadline.h"
#include "storage/read/snapshot.h"
#include "storage/sst/scan_threads.h"
#include "storage/store/request_deadline.h"

namespace velkor::storage {

void spread_reads(const Snapshot& snap, size_t count, const std::function<void(size_t)>& read) {
  // Zero must leave here: the helper count below is min(count, kScanThreads) - 1 in size_t, which
  // would wrap to a huge number.
  if (count == 0) return;
  std::atomic<size_t> next{0};
  // The statement's deadlines are the calling thread's; helpers carry them.
  const std::optional<ReadClock::time_point> read_deadline = current_read_deadline();
  const std::atomic<bool>* cancelled = current_read_cancel();
  const std::optional<RequestDeadline> request_deadline = current_request_deadline();
  std::function<void()> work = [&] {
    ReadDeadlineScope read_scope(read_deadline);
    ReadCancelScope cancel_scope(cancelled);
    std::optional<DeadlineScope> request_scope;
    if (request_deadline) request_scope.emplace(*request_deadline);
    // Each increment is atomic, so no task number is given out twice; a thread stops at its first
    // number not below count.
    for (size_t task = next++; task < count; task = next++) read(task);
  };
  SstCache* cache = snap.sst_cache().get();
  size_t helpers = std::min(count, kScanThreads) - 1;
  if (helpers == 0 || cache == nullptr || !cache->node_scans().threads().try_run(helpers, work)) {
    work();  // threads busy or none to be had: here, one after the other
  }
}

}  // namespace velkor::storage
