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
// The functions are pure and thread-safe; a SortKeyTable belongs to one sort.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/runtime_value.h"
#include "query/exec/exec_error.h"
#include "query/plan/logical_plan.h"

namespace velkor::query {

// -1 when `a` sorts before `b` under one sort item, 1 after, 0 when equal.
int compare_sort_key(const core::RuntimeValue& a, const core::RuntimeValue& b, bool descending);

// Key lists compared item by item in the order of `items`; the first item
// that is not equal decides.
int compare_sort_keys(const std::vector<core::RuntimeValue>& a, const std::vector<core::RuntimeValue>& b,
                      const std::vector<plan::SortItem>& items);
int compare_sort_keys(std::span<const core::RuntimeValue> a, std::span<const core::RuntimeValue> b,
                      const std::vector<plan::SortItem>& items);

// The sort keys of many rows, held column by column for sorting them all.
// A column whose values are all Integers or all Floats (nulls aside) is
// compared straight from an array of that type, without the dispatch on
// kinds; a column of Strings is compared by each string's rank among the
// column's distinct strings; any other column compares with
// compare_sort_key.
// compare(a, b) always equals compare_sort_keys of rows a and b.
class SortKeyTable {
 public:
  SortKeyTable(const std::vector<plan::SortItem>& items, size_t rows);

  // Appends the next row's keys, one per item, moving them out of `keys`.
  void append_row(std::vector<core::RuntimeValue>& keys);
  // Call once after the last row, before compare. Returns the stop, and
  // leaves the table unusable, when the statement must stop meanwhile.
  std::optional<ExecError> seal();

  size_t rows() const { return rows_; }
  int compare(size_t a, size_t b) const;

  // A summary of a row's leading keys that a sort can hold next to the row:
  // rows whose first key is null sort after the others; two rows alike in
  // that whose leads differ compare as the leads do; when the leads are
  // equal too, the rows are equal if lead_is_whole_key(), and compare()
  // decides otherwise. A lead is the first key's own 64-bit order, or, when
  // the leading columns hold integers (ranked strings included) of narrow
  // ranges, those columns packed side by side.
  bool lead_null(size_t row) const { return columns_[0].nulls[row] != 0; }
  uint64_t lead(size_t row) const;
  bool lead_is_whole_key() const { return whole_lead_; }

 private:
  enum class Shape : uint8_t { kIntegers, kFloats, kAny };
  struct Column {
    bool descending = false;
    Shape shape = Shape::kAny;
    std::vector<core::RuntimeValue> values;  // kept for kAny only
    std::vector<uint8_t> nulls;
    std::vector<int64_t> integers;
    std::vector<double> floats;
    int64_t low = 0, high = 0;  // the range of the integers, nulls aside
  };
  // A column packed into the lead: its code (value - low, or high - value
  // when descending; a null after every value) shifted left by `shift`.
  struct LeadPart {
    size_t column;
    unsigned shift;
  };
  std::optional<ExecError> rank_strings(Column& column);
  void plan_lead();
  std::vector<Column> columns_;
  size_t rows_ = 0;
  std::vector<LeadPart> packed_;  // empty: the first key's own order
  bool whole_lead_ = false;
};

}  // namespace velkor::query
