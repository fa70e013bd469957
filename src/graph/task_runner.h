// File: graph/task_runner.h
//
// TaskRunner: how an algorithm spreads work over threads it does not own.
// The caller hands in a function that runs task(i) for every i < count on
// whatever threads it has and returns once all have run; an empty runner
// means the calling thread alone.
//
// Thread safety: the tasks of one call run concurrently; each must touch
// only what is its own.
#pragma once

#include <cstddef>
#include <functional>

namespace velkor::graph {

using TaskRunner = std::function<void(size_t count, const std::function<void(size_t)>& task)>;

// Runs task(i) for every i < count: through `run_tasks`, or in order on the
// calling thread when it is empty.
inline void run_all(const TaskRunner& run_tasks, size_t count, const std::function<void(size_t)>& task) {
  if (run_tasks) {
    run_tasks(count, task);
    return;
  }
  for (size_t i = 0; i < count; ++i) task(i);
}

}  // namespace velkor::graph
