// Ordering, de-duplication and paging: sort_rows, distinct_rows, TopN.
//
// Rows are ranked by the total order of compare_sort_keys
// (query/exec/sort_keys.h), which the factorised executor's TopN uses too,
// so both executors rank rows alike. Each row's keys are evaluated once.
// Sorting all rows is a stable merge sort of row positions over a
// SortKeyTable; a TopN that keeps only a few leading rows selects them with
// a bounded heap ranked by (keys, position), which gives exactly the rows
// and order of the stable sort because that order is strict and total.
#include <algorithm>
#include <map>
#include <optional>
#include <span>

#include "core/profile.h"
#include "query/exec/paging.h"
#include "query/exec/sort_keys.h"
#include "query/exec/table_sort.h"
#include "query/exec/value_key.h"
#include "query/exec/value_semantics.h"
#include "query/exec/walker/pipeline.h"
#include "query/exec/walker/run.h"

namespace velkor::query::walker {
namespace {

std::optional<ExecError> evaluate_keys(Walker& w, const std::vector<plan::SortItem>& items, const Row& row,
                                       std::vector<core::RuntimeValue>& keys) {
  for (size_t i = 0; i < items.size(); ++i) {
    auto value = evaluate(items[i].expression, row, w.eval());
    if (!value.ok()) return exec_error_from_eval(value.error());
    keys[i] = std::move(value).value();
  }
  return std::nullopt;
}

// The positions of all rows in stable sorted order.
core::Result<std::vector<size_t>, ExecError> sorted_positions(Walker& w, const std::vector<plan::SortItem>& items,
                                                              const Rows& input) {
  SortKeyTable table(items, input.size());
  std::vector<core::RuntimeValue> keys(items.size());
  StopPoll poll;
  for (const Row& row : input) {
    if (auto stop = poll.step()) return core::Err(std::move(*stop));
    if (auto error = evaluate_keys(w, items, row, keys)) return core::Err(std::move(*error));
    table.append_row(keys);
  }
  if (auto stop = table.seal()) return core::Err(std::move(*stop));
  // Equal keys keep the input's order.
  return sorted_table_positions(table, [](size_t a, size_t b) { return a < b; });
}

// The positions of the first `count` rows of the stable sorted order, in
// that order. A max-heap holds the best `count` rows seen so far, each in a
// slot of `count` key lists; every row's keys are still evaluated, so an
// evaluation error surfaces as it does for a full sort.
core::Result<std::vector<size_t>, ExecError> leading_positions(Walker& w, const std::vector<plan::SortItem>& items,
                                                               const Rows& input, size_t count) {
  const size_t width = items.size();
  std::vector<core::RuntimeValue> slot_keys(count * width);
  std::vector<size_t> slot_row;
  slot_row.reserve(count);
  auto keys_of = [&](size_t slot) {
    return std::span<const core::RuntimeValue>(slot_keys).subspan(slot * width, width);
  };
  auto store = [&](size_t slot, std::vector<core::RuntimeValue>& keys) {
    std::move(keys.begin(), keys.end(), slot_keys.begin() + static_cast<std::ptrdiff_t>(slot * width));
  };
  // Ties go to the earlier row, as in the stable sort.
  auto less = [&](size_t x, size_t y) {
    const int c = compare_sort_keys(keys_of(x), keys_of(y), items);
    return c != 0 ? c < 0 : slot_row[x] < slot_row[y];
  };
  std::vector<size_t> heap;
  heap.reserve(count);
  std::vector<core::RuntimeValue> keys(width);
  StopPoll poll;
  for (size_t r = 0; r < input.size(); ++r) {
    if (auto stop = poll.step()) return core::Err(std::move(*stop));
    if (auto error = evaluate_keys(w, items, input[r], keys)) return core::Err(std::move(*error));
    if (heap.size() < count) {
      const size_t slot = heap.size();
      store(slot, keys);
      slot_row.push_back(r);
      heap.push_back(slot);
      std::push_heap(heap.begin(), heap.end(), less);
    } else if (count != 0 && compare_sort_keys(keys, keys_of(heap.front()), items) < 0) {
      // This row comes after every kept one, so only strictly smaller keys
      // displace the worst of them.
      std::pop_heap(heap.begin(), heap.end(), less);
      const size_t slot = heap.back();
      store(slot, keys);
      slot_row[slot] = r;
      std::push_heap(heap.begin(), heap.end(), less);
    }
  }
  // Heap operations stay within their range whatever the comparison says,
  // unlike std::sort, so this code never depends on the order being
  // consistent for its safety (only for its result).
  std::sort_heap(heap.begin(), heap.end(), less);
  for (size_t& slot : heap) slot = slot_row[slot];
  return heap;
}

}  // namespace

RowsResult sort_and_page(Walker& w, const std::vector<plan::SortItem>& items, Rows input, uint64_t skip,
                         uint64_t limit) {
  // Fewer than two rows need no ranking, and their keys are not evaluated.
  if (items.empty() || input.size() < 2) return take_page(std::move(input), skip, limit);
  const uint64_t wanted = rows_wanted(skip, limit);
  std::vector<size_t> order;
  // The heap compares kind by kind; for a large share of the rows the
  // column-wise full sort is cheaper. Both give the same rows.
  if (wanted <= input.size() / 4) {
    VELKOR_ASSIGN_OR_RETURN(order, leading_positions(w, items, input, wanted));
  } else {
    VELKOR_ASSIGN_OR_RETURN(order, sorted_positions(w, items, input));
  }
  Rows out;
  const std::span<const size_t> kept = page_span(std::span<const size_t>(order), skip, limit);
  out.reserve(kept.size());
  for (const size_t position : kept) out.push_back(std::move(input[position]));
  return out;
}

bool rows_identical(const Row& a, const Row& b) {
  if (a.size() != b.size()) return false;
  for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
    if (ia->first != ib->first || !values_identical(ia->second, ib->second)) return false;
  }
  return true;
}

RowsResult sort_rows(Walker& w, const std::vector<plan::SortItem>& items, Rows input) {
  return sort_and_page(w, items, std::move(input), 0, kNoRowLimit);
}

Rows distinct_rows(Rows input) {
  if (input.size() < 2) return input;
  // Rows are grouped by their key text (ascending bytewise); within a group,
  // a row is dropped when it is identical to any row kept before it, so no
  // duplicate survives whatever its position.
  //
  // A statement that must stop gets the rows kept so far: the runner tests
  // the stop again when the statement ends and drops its rows then.
  std::map<std::string, std::vector<size_t>> groups;
  StopPoll poll;
  for (size_t r = 0; r < input.size(); ++r) {
    if (poll.step()) return Rows();
    groups[row_key(input[r])].push_back(r);
  }
  Rows out;
  out.reserve(groups.size());
  for (auto& [key, members] : groups) {
    if (poll.steps(members.size())) return out;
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
  // An expansion over batches takes the place of the streamed rows (for
  // LIMIT alone the physical plan chose batches only where one counts).
  if (op.sort_items.empty() || w.batch_expands(&op)) {
    if (std::optional<RowsResult> batched = w.run_batch(&op)) return std::move(*batched);
  }
  if (std::optional<RowsResult> streamed = pipeline_top_n(w, op, skip, limit, outer)) return std::move(*streamed);
  if (op.sort_items.empty() && limit != kNoRowLimit) {
    VELKOR_ASSIGN_OR_RETURN(Rows rows, w.run_with_budget(*op.input, outer, rows_wanted(skip, limit)));
    return take_page(std::move(rows), skip, limit);
  }
  std::optional<RowsResult> fused;
  if (w.fuses(&op, batch::FusedOperator::kScanTopN)) fused = scan_top_n(w, op, skip, limit);
  if (fused) {
    core::profile::record("walker::scan_top_n.ran", 0);  // a count event: the fused path answered
    return std::move(*fused);
  }
  if (std::optional<RowsResult> batched = w.run_batch(&op)) return std::move(*batched);
  VELKOR_ASSIGN_OR_RETURN(Rows input, w.run(*op.input, outer));
  return sort_and_page(w, op.sort_items, std::move(input), skip, limit);
}

}  // namespace velkor::query::walker
