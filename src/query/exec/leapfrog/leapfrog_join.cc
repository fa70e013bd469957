#include "query/exec/leapfrog/leapfrog_join.h"

#include <algorithm>

namespace velkor::query::leapfrog {

LeapfrogJoin::LeapfrogJoin(std::vector<LeapfrogIter> iters) : iters_(std::move(iters)) {
  if (iters_.empty() ||
      std::any_of(iters_.begin(), iters_.end(), [](const LeapfrogIter& it) { return it.at_end(); })) {
    at_end_ = true;
    return;
  }
  if (iters_.size() > 1) {
    std::stable_sort(iters_.begin(), iters_.end(),
                     [](const LeapfrogIter& a, const LeapfrogIter& b) { return a.current() < b.current(); });
  }
  p_ = 0;
  search();
}

void LeapfrogJoin::search() {
  const size_t k = iters_.size();
  while (true) {
    const size_t prev = (p_ + k - 1) % k;
    LeapfrogIter& mover = iters_[p_];
    const LeapfrogIter& leader = iters_[prev];
    if (mover.at_end() || leader.at_end()) {
      at_end_ = true;
      current_.reset();
      return;
    }
    if (mover.current() == leader.current()) {
      current_ = mover.current();
      return;
    }
    leapfrog_seek(mover, leader.current());
    if (mover.at_end()) {
      at_end_ = true;
      current_.reset();
      return;
    }
    p_ = (p_ + 1) % k;
  }
}

std::optional<core::NodeId> LeapfrogJoin::next() {
  if (at_end_) return std::nullopt;
  std::optional<core::NodeId> result = current_;
  LeapfrogIter& found = iters_[p_];
  found.next();
  if (found.at_end()) {
    at_end_ = true;
    current_.reset();
  } else {
    p_ = (p_ + 1) % iters_.size();
    search();
  }
  return result;
}

}  // namespace velkor::query::leapfrog
