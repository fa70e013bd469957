// Ordering, de-duplication and paging: sort_rows, distinct_rows, TopN.
//
// The sort is a stable merge sort written out here over the total order of
// compare_sort_keys (query/exec/sort_keys.h), which the factorised
// executor's TopN uses too, so both executors rank rows alike.
#include <map>

#include "query/exec/sort_keys.h"
#include "query/exec/value_key.h"
#include "query/exec/value_semantics.h"
#include "query/exec/walker/run.h"

namespace velkor::query::walker {
namespace {

// Sorts indices [0, n) stably: `before(a, b)` says a must come before b.
template <class Before>
std::vector<size_t> merge_sort_indices(size_t n, Before before) {
  std::vector<size_t> order(n), scratch(n);
  for (size_t i = 0; i < n; ++i) order[i] = i;
  for (size_t width = 1; width < n; width *= 2) {
    for (size_t lo = 0; lo < n; lo += 2 * width) {
      size_t mid = std::min(lo + width, n), hi = std::min(lo + 2 * width, n);
      size_t a = lo, b = mid, k = lo;
      while (a < mid && b < hi) {
        // Take from the right run only when it must come first: ties keep
        // the left (earlier) element, which makes the sort stable.
        if (before(order[b], order[a])) scratch[k++] = order[b++];
        else scratch[k++] = order[a++];
      }
      while (a < mid) scratch[k++] = order[a++];
      while (b < hi) scratch[k++] = order[b++];
    }
    order.swap(scratch);
  }
  return order;
}

template <class T>
std::vector<T> permute(std::vector<T>& items, const std::vector<size_t>& order) {
  std::vector<T> out;
  out.reserve(items.size());
  for (size_t index : order) out.push_back(std::move(items[index]));
  return out;
}

bool rows_identical(const Row& a, const Row& b) {
  if (a.size() != b.size()) return false;
  for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
    if (ia->first != ib->first || !values_identical(ia->second, ib->second)) return false;
  }
  return true;
}

}  // namespace

RowsResult sort_rows(Walker& w, const std::vector<plan::SortItem>& items, Rows input) {
  if (items.empty() || input.size() < 2) return input;
  // Keys are evaluated once per row, before the sort.
  std::vector<std::vector<core::RuntimeValue>> keys(input.size());
  for (size_t r = 0; r < input.size(); ++r) {
    keys[r].reserve(items.size());
    for (const plan::SortItem& item : items) {
      auto value = evaluate(item.expression, input[r], w.eval());
      if (!value.ok()) return core::Err(exec_error_from_eval(value.error()));
      keys[r].push_back(std::move(value).value());
    }
  }
  auto before = [&](size_t a, size_t b) { return compare_sort_keys(keys[a], keys[b], items) < 0; };
  return permute(input, merge_sort_indices(input.size(), before));
}

Rows distinct_rows(Rows input) {
  if (input.size() < 2) return input;
  // Rows are grouped by their key text (ascending bytewise); within a group,
  // a row is dropped when it is identical to any row kept before it, so no
  // duplicate survives whatever its position.
  std::map<std::string, std::vector<size_t>> groups;
  for (size_t r = 0; r < input.size(); ++r) groups[row_key(input[r])].push_back(r);
  Rows out;
  out.reserve(groups.size());
  for (auto& [key, members] : groups) {
    size_t first_kept = out.size();
    for (size_t index : members) {
      bool duplicate = false;
      for (size_t k = first_kept; k < out.size() && !duplicate; ++k) duplicate = rows_identical(out[k], input[index]);
      if (!duplicate) out.push_back(std::move(input[index]));
    }
  }
  return out;
}

core::Result<uint64_t, ExecError> eval_skip_limit(const plan::Operand& operand, const Params& params,
                                                  const char* clause) {
  if (!operand.parameter) return static_cast<uint64_t>(operand.literal);
  const std::string& name = *operand.parameter;
  auto it = params.find(name);
  if (it == params.end()) {
    return core::Err(ExecError::runtime(std::string(clause) + " parameter `$" + name + "` not provided"));
  }
  const int64_t* value = it->second.get_if<int64_t>();
  if (value == nullptr) {
    return core::Err(ExecError::runtime(std::string(clause) + " parameter `$" + name + "` must be an integer, got " +
                                        type_name(it->second)));
  }
  if (*value < 0) {
    return core::Err(ExecError::runtime(std::string(clause) + " parameter `$" + name + "` must be non-negative"));
  }
  return static_cast<uint64_t>(*value);
}

RowsResult top_n(Walker& w, const plan::TopN& op, const Row* outer) {
  VELKOR_ASSIGN_OR_RETURN(uint64_t skip, eval_skip_limit(op.skip, w.params(), "SKIP"));
  VELKOR_ASSIGN_OR_RETURN(uint64_t limit, eval_skip_limit(op.limit, w.params(), "LIMIT"));
  constexpr uint64_t kNoLimit = ~uint64_t{0};
  Rows rows;
  if (op.sort_items.empty() && limit != kNoLimit) {
    uint64_t budget = skip > kNoLimit - limit ? kNoLimit : skip + limit;
    VELKOR_ASSIGN_OR_RETURN(rows, w.run_with_budget(*op.input, outer, budget));
  } else {
    VELKOR_ASSIGN_OR_RETURN(Rows input, w.run(*op.input, outer));
    VELKOR_ASSIGN_OR_RETURN(rows, sort_rows(w, op.sort_items, std::move(input)));
  }
  if (skip >= rows.size()) return Rows();
  uint64_t available = rows.size() - skip;
  uint64_t take = std::min(available, limit);
  Rows out;
  out.reserve(take);
  for (uint64_t i = 0; i < take; ++i) out.push_back(std::move(rows[skip + i]));
  return out;
}

}  // namespace velkor::query::walker
