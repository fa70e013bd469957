// File: storage/read/spread_reads.h
//
// spread_reads: runs `read(task)` once for each task 0..count-1, spread
// over the client's kept scan threads when more than one task is left and
// the threads are free, since each such read mostly waits on its own pages;
// else one after the other on the calling thread. The calling thread's
// statement deadlines go with the reads to the threads that run them.
//
//   std::vector<std::optional<StorageResult<X>>> out(ids.size());
//   spread_reads(snap, ids.size(), [&](size_t i) { out[i] = read(ids[i]); });
//
// Thread safety: `read` is called on several threads at once, each time for
// a different task; it must not throw. Returns once every read returned.
#pragma once

#include <cstddef>
#include <functional>

namespace velkor::storage {

class Snapshot;

void spread_reads(const Snapshot& snap, size_t count, const std::function<void(size_t)>& read);

}  // namespace velkor::storage
