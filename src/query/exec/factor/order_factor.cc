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
#include "query/exec/paging.h"
#include "query/exec/sort_keys.h"

namespace velkor::query::walker {
namespace {

struct SortEntry {
  std::vector<core::RuntimeValue> keys;
  uint64_t seq = 0;  // the leaf's position, which breaks ties
  uint32_t leaf = 0;
};

FactorizedTable rows_of_leaves(const FactorizedTable& child, std::span<const SortEntry> entries) {
  std::vector<Row> rows;
  rows.reserve(entries.size());
  for (const SortEntry& entry : entries) rows.push_back(FactorizedTable::leaf_row(child.nodes, entry.leaf));
  return FactorizedTable::from_rows(std::move(rows));
}

}  // namespace

TableResult select_top_n(Walker& w, FactorizedTable child, const std::vector<plan::SortItem>& items, uint64_t skip,
                         uint64_t limit) {
  const uint64_t n = child.leaves.size();
  // Fewer than two rows need no ranking, and as in the row executor's sort
  // their keys are not evaluated.
  if (items.empty() || n < 2) {
    std::vector<Row> rows;
    for (const uint32_t leaf : page_span(std::span<const uint32_t>(child.leaves), skip, limit)) {
      rows.push_back(FactorizedTable::leaf_row(child.nodes, leaf));
    }
    return FactorizedTable::from_rows(std::move(rows));
  }

  std::vector<const Expr*> exprs;
  for (const plan::SortItem& item : items) exprs.push_back(&item.expression);
  const std::optional<plan::NameSet> reads = names_read_by(exprs);
  const uint64_t k = rows_wanted(skip, limit);
  const bool bounded = k != 0 && k < n;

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
  return rows_of_leaves(child, page_span(std::span<const SortEntry>(entries), skip, limit));
}

}  // namespace velkor::query::walker
