// File: graph/step_poll.h
//
// StopCheck: how an algorithm learns that it must give up (the query's
// deadline passed, or the statement was cancelled). The algorithms do not
// know the query engine: the caller hands them a function that answers
// "stop now?"; an empty check never stops.
//
// StepPoll: counts units of work and asks the check once per 4096 steps,
// so the clock is never read per step.
//
//   StepPoll poll(stop);
//   for (...) { if (poll.step()) return std::nullopt; ... }
//
// Thread safety: a StepPoll belongs to one running algorithm.
#pragma once

#include <cstdint>
#include <functional>

namespace velkor::graph {

class StopCheck {
 public:
  StopCheck() = default;
  explicit StopCheck(std::function<bool()> stop) : stop_(std::move(stop)) {}
  bool stopped() const { return stop_ && stop_(); }

 private:
  std::function<bool()> stop_;
};

class StepPoll {
 public:
  static constexpr uint32_t kStride = 4096;
  explicit StepPoll(const StopCheck& check) : check_(check) {}

  // Counts one step; true when this step reached the stride and the check
  // says stop.
  bool step() {
    if (++count_ < kStride) return false;
    count_ = 0;
    return check_.stopped();
  }
  // Counts `steps` steps at once (at most one check).
  bool steps(uint64_t steps) {
    count_ += steps;
    if (count_ < kStride) return false;
    count_ = 0;
    return check_.stopped();
  }

 private:
  const StopCheck& check_;
  uint64_t count_ = 0;
};

}  // namespace velkor::graph
