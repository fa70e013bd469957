/*
 * Intersects sorted id lists by treating their cursors as a ring ordered by current id. The
 * constructor sorts the ring and finds the first match; after that next() hands out the stored
 * match and searches for the following one.
 */
#include "query/exec/leapfrog/leapfrog_join.h"

#include <algorithm>

namespace velkor::query::leapfrog {

LeapfrogJoin::LeapfrogJoin(std::vector<LeapfrogIter> iters) : iters_(std::move(iters)) {
  // This must precede the sort, which reads current() on every cursor, and it keeps k above zero
  // for the modulo in search().
  if (iters_.empty() ||
      std::any_of(iters_.begin(), iters_.end(), [](const LeapfrogIter& it) { return it.at_end(); })) {
    at_end_ = true;
    return;
  }
  // A stable insertion sort by current id: k is a handful, and
  // std::stable_sort would allocate a buffer on every join.
  for (size_t i = 1; i < iters_.size(); ++i) {
    LeapfrogIter moving = iters_[i];
    size_t j = i;
    for (; j > 0 && moving.current() < iters_[j - 1].current(); --j) iters_[j] = iters_[j - 1];
    iters_[j] = moving;
  }
  p_ = 0;
  search();
}

void LeapfrogJoin::search() {
  const size_t k = iters_.size();
  while (true) {
    // With one cursor prev equals p_, so it agrees with itself at each id.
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
  // Moving one cursor off the match makes it the largest, so the turn passes on.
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
