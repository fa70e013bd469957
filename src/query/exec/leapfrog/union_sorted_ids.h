// File: query/exec/leapfrog/union_sorted_ids.h
//
// union_sorted_ids: one ascending, duplicate-free list of every id in any of
// several ascending lists (repeats within one list are dropped too). The
// multiway join uses it to merge the per-type partner lists of a relation
// that names several edge types.
#pragma once

#include <span>
#include <vector>

#include "core/node_id.h"

namespace velkor::query::leapfrog {

std::vector<core::NodeId> union_sorted_ids(std::span<const std::span<const core::NodeId>> lists);

}  // namespace velkor::query::leapfrog
