// TopN in the factorised executor: ORDER BY, SKIP and LIMIT over a table's
// leaves. Sort keys are evaluated on rows holding only the variables the
// sort expressions read; full rows are built only for the selected leaves.
// With a LIMIT that selects fewer rows than the table holds, only the best
// SKIP + LIMIT candidates are kept, in a bounded max-heap; otherwise the
// entries are sorted stably. Both rank by compare_sort_keys, the row
// executor's ORDER BY comparison, with ties in leaf order, so both paths
// and both executors select the same rows in the same order.
#include <algorithm>

#include "query/exec/factor/factor_ops.h"
#include "query/exec/sort_keys.h"

namespace velkor::query::walker {
namespace {

constexpr uint64_t kNoLimit = ~uint64_t{0};

struct SortEntry {
  std::vector<core::RuntimeValue> keys;
  uint64_t seq = 0;  // the leaf's position, which breaks ties
  uint32_t leaf = 0;
};

FactorizedTable rows_of_leaves(const FactorizedTable& child, const std::vector<SortEntry>& entries, uint64_t from,
                               uint64_t count) {
  std::vector<Row> rows;
  rows.reserve(count);
  for (uint64_t i = from; i < from + count; ++i) rows.push_back(FactorizedTable::leaf_row(child.nodes, entries[i].leaf));
  return FactorizedTable::from_rows(std::move(rows));
}

}  // namespace

TableResult select_top_n(Walker& w, FactorizedTable child, const std::vector<plan::SortItem>& items, uint64_t skip,
                         uint64_t limit) {
  const uint64_t n = child.leaves.size();
  // Fewer than two rows need no ranking, and as in the row executor's sort
  // their keys are not evaluated.
  if (items.empty() || n < 2) {
    if (skip >= n) return FactorizedTable::from_rows({});
    const uint64_t take = std::min(limit, n - skip);
    std::vector<Row> rows;
    rows.reserve(take);
    for (uint64_t i = skip; i < skip + take; ++i) rows.push_back(FactorizedTable::leaf_row(child.nodes, child.leaves[i]));
    return FactorizedTable::from_rows(std::move(rows));
  }

  std::vector<const Expr*> exprs;
  for (const plan::SortItem& item : items) exprs.push_back(&item.expression);
  const std::optional<plan::NameSet> reads = names_read_by(exprs);
  const uint64_t k = limit == kNoLimit || skip > kNoLimit - limit ? kNoLimit : skip + limit;
  const bool bounded = limit != kNoLimit && k != 0 && k < n;

  // Ranks entries; the position breaks ties, so the order is strict.
  auto less = [&](const SortEntry& a, const SortEntry& b) {
    int c = compare_sort_keys(a.keys, b.keys, items);
    return c != 0 ? c < 0 : a.seq < b.seq;
  };
  std::vector<SortEntry> entries;
  entries.reserve(bounded ? k + 1 : n);
  for (uint64_t seq = 0; seq < n; ++seq) {
    if ((seq & 4095) == 0) {
      if (auto stop = deadline_error()) return core::Err(std::move(*stop));
    }
    const uint32_t leaf = child.leaves[seq];
    const Row row = read_row(child.nodes, leaf, reads);
    SortEntry entry{{}, seq, leaf};
    entry.keys.reserve(items.size());
    for (const plan::SortItem& item : items) {
      auto value = evaluate(item.expression, row, w.eval());
      if (!value.ok()) return core::Err(exec_error_from_eval(value.error()));
      entry.keys.push_back(std::move(value).value());
    }
    if (!bounded) {
      entries.push_back(std::move(entry));
    } else if (entries.size() < k) {
      entries.push_back(std::move(entry));
      std::push_heap(entries.begin(), entries.end(), less);
    } else if (less(entry, entries.front())) {
      std::pop_heap(entries.begin(), entries.end(), less);
      entries.back() = std::move(entry);
      std::push_heap(entries.begin(), entries.end(), less);
    }
  }
  // Entries hold their positions, so sorting by `less` is stable.
  std::sort(entries.begin(), entries.end(), less);
  if (skip >= entries.size()) return FactorizedTable::from_rows({});
  return rows_of_leaves(child, entries, skip, std::min<uint64_t>(limit, entries.size() - skip));
}

}  // namespace velkor::query::walker
