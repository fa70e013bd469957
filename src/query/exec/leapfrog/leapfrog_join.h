// File: query/exec/leapfrog/leapfrog_join.h
//
// LeapfrogJoin: the intersection of k cursors (LeapfrogIter), yielding in
// ascending order each id present in all k lists, once. The cursors take
// turns: the one that moves next seeks to the id of the one that moved
// last (the largest current id), until the two agree, at which point every
// cursor stands on the same id.
//
//   LeapfrogJoin join(std::move(iters));
//   while (auto id = join.next()) use(*id);
//
// No cursors, or any empty list, give an empty intersection; one cursor
// yields its whole list. Only construction reorders the cursor list;
// next() allocates nothing.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "query/exec/leapfrog/leapfrog_iter.h"

namespace velkor::query::leapfrog {

class LeapfrogJoin {
 public:
  explicit LeapfrogJoin(std::vector<LeapfrogIter> iters);

  // The current common id, moving the join on to the next one; nothing once
  // the intersection is exhausted.
  std::optional<core::NodeId> next();
  bool at_end() const { return at_end_; }
  // Gives the cursor list back (in the join's order), so that a caller
  // intersecting again and again can reuse its allocation.
  std::vector<LeapfrogIter> release() && { return std::move(iters_); }

 private:
  void search();

  std::vector<LeapfrogIter> iters_;
  size_t p_ = 0;
  bool at_end_ = false;
  std::optional<core::NodeId> current_;
};

}  // namespace velkor::query::leapfrog
