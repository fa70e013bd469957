// File: query/exec/sort_keys.h
//
// The ORDER BY comparison shared by both executors' sorts. It is a total
// order over every pair of values, so any sort algorithm (stable merge,
// std::stable_sort, a bounded heap) sees a consistent order and two sorts of
// the same rows agree:
//   - Null sorts last whether the item is ascending or descending;
//   - values of different kinds sort by kind, in Cypher's global order
//     (map, node, relationship, list, path, bytes, vector, date-time, date,
//     string, boolean, number), reversed by DESC;
//   - numbers compare exactly across Integer and Float (no rounding of large
//     integers), NaN after every other number; strings by bytes; booleans
//     false first; dates and date-times by their numbers; nodes by id;
//     relationships by type then endpoints; lists, paths, maps (by sorted
//     key, then value), bytes and vectors element by element, a proper prefix
//     first.
// Where `order_values` orders a pair, this agrees with it (large integers
// against floats aside, where it is exact instead of rounding).
//
// Pure functions; thread-safe.
#pragma once

#include <vector>

#include "core/runtime_value.h"
#include "query/plan/logical_plan.h"

namespace velkor::query {

// -1 when `a` sorts before `b` under one sort item, 1 after, 0 when equal.
int compare_sort_key(const core::RuntimeValue& a, const core::RuntimeValue& b, bool descending);

// Key lists compared item by item in the order of `items`; the first item
// that is not equal decides.
int compare_sort_keys(const std::vector<core::RuntimeValue>& a, const std::vector<core::RuntimeValue>& b,
                      const std::vector<plan::SortItem>& items);

}  // namespace velkor::query
