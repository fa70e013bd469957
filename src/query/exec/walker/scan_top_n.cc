// The fused scan TopN: a TopN that keeps a few leading rows of a labelled
// NodeScan, ordered by plain properties of the scanned node (ORDER BY
// n.age DESC LIMIT 10), ranks the nodes from the scan's property columns
// and reads whole records only for the nodes it keeps. It gives what the
// NodeScan and the TopN give one after the other: the same live nodes in
// the same (ascending id) order, ranked by compare_sort_key with ties in
// scan order, each kept node as the scan would bind it (its properties
// trimmed to the scan's projection), and the row cap applied to the scanned
// nodes. A property read cannot fail, so no evaluation error is skipped.
#include <algorithm>
#include <cstdint>
#include <string>

#include "query/exec/limits.h"
#include "query/exec/sort_keys.h"
#include "query/exec/walker/run.h"
#include "storage/read/label_value_scan.h"

namespace velkor::query::walker {
namespace {

// Whole records are read one by one for the kept nodes, which costs more per
// node than the plain scan does: the fused path keeps at most this many
// rows, or at most one in kScanShare of the scanned nodes.
constexpr uint64_t kMostKeptRows = 65536;
constexpr size_t kFewKeptRows = 64;
constexpr size_t kScanShare = 32;

// The property name `expr` reads of `variable`, or none.
std::optional<std::string> plain_property(const Expr& expr, const std::string& variable) {
  const auto* property = expr.as<PropertyExpr>();
  if (property == nullptr) return std::nullopt;
  const auto* base = property->base->as<VariableExpr>();
  if (base == nullptr || base->name.text != variable) return std::nullopt;
  // The node's id reads as a property but lives in no column.
  if (property->key.text == "_id") return std::nullopt;
  return property->key.text;
}

// The rank of each dictionary entry under one sort item: equal values share
// a rank, so comparing ranks is comparing the values.
std::vector<uint32_t> dictionary_ranks(const std::vector<const core::PropertyValue*>& dictionary, bool descending) {
  std::vector<core::RuntimeValue> values;
  values.reserve(dictionary.size());
  for (const core::PropertyValue* value : dictionary) {
    values.push_back(value == nullptr ? core::RuntimeValue() : runtime_from_property(*value));
  }
  std::vector<uint32_t> order(dictionary.size());
  for (uint32_t e = 0; e < order.size(); ++e) order[e] = e;
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    const int c = compare_sort_key(values[a], values[b], descending);
    return c != 0 ? c < 0 : a < b;
  });
  std::vector<uint32_t> ranks(dictionary.size());
  uint32_t rank = 0;
  for (size_t i = 0; i < order.size(); ++i) {
    if (i > 0 && compare_sort_key(values[order[i - 1]], values[order[i]], descending) != 0) ++rank;
    ranks[order[i]] = rank;
  }
  return ranks;
}

}  // namespace

std::optional<RowsResult> scan_top_n(Walker& w, const plan::TopN& op, uint64_t skip, uint64_t limit) {
  const auto* scan = op.input->as<plan::NodeScan>();
  if (scan == nullptr || !scan->label || op.sort_items.empty()) return std::nullopt;
  if (limit > kMostKeptRows || skip > kMostKeptRows - limit) return std::nullopt;
  const size_t wanted = static_cast<size_t>(skip + limit);
  std::vector<std::string> properties;
  std::vector<size_t> columns;  // per sort item
  for (const plan::SortItem& item : op.sort_items) {
    std::optional<std::string> name = plain_property(item.expression, scan->variable);
    if (!name) return std::nullopt;
    auto it = std::find(properties.begin(), properties.end(), *name);
    columns.push_back(static_cast<size_t>(it - properties.begin()));
    if (it == properties.end()) properties.push_back(std::move(*name));
  }

  // The scan's own operator frame.
  if (auto stop = deadline_error()) return RowsResult(core::Err(std::move(*stop)));
  auto scanned = storage::scan_label_values(w.snapshot(), *scan->label, properties, scan->predicates,
                                              /*with_ids=*/true);
  if (!scanned.ok()) return RowsResult(core::Err(from_storage(scanned.error())));
  const storage::LabelValues& values = scanned.value();
  if (exceeds_row_cap(values.rows)) return RowsResult(core::Err(ExecError::row_cap(*current_row_cap())));

  // Each row's key is the ranks of its values; a max-heap of positions keeps
  // the best `wanted`, a later row displacing the worst only when its key is
  // strictly smaller, so ties keep scan order as the stable sort does.
  std::vector<std::vector<uint32_t>> ranks;
  for (size_t i = 0; i < op.sort_items.size(); ++i) {
    ranks.push_back(dictionary_ranks(values.dictionaries[columns[i]], op.sort_items[i].descending));
  }
  auto compare_rows = [&](size_t a, size_t b) {
    for (size_t i = 0; i < ranks.size(); ++i) {
      const std::vector<uint32_t>& codes = values.codes[columns[i]];
      const uint32_t ra = ranks[i][codes[a]], rb = ranks[i][codes[b]];
      if (ra != rb) return ra < rb ? -1 : 1;
    }
    return 0;
  };
  auto less = [&](size_t a, size_t b) {
    const int c = compare_rows(a, b);
    return c != 0 ? c < 0 : a < b;
  };
  std::vector<size_t> heap;
  heap.reserve(wanted);
  for (size_t r = 0; r < values.rows && wanted != 0; ++r) {
    if (r % 65536 == 0) {
      if (auto stop = deadline_error()) return RowsResult(core::Err(std::move(*stop)));
    }
    if (heap.size() < wanted) {
      heap.push_back(r);
      std::push_heap(heap.begin(), heap.end(), less);
    } else if (compare_rows(r, heap.front()) < 0) {
      std::pop_heap(heap.begin(), heap.end(), less);
      heap.back() = r;
      std::push_heap(heap.begin(), heap.end(), less);
    }
  }
  std::sort(heap.begin(), heap.end(), less);
  const size_t kept = heap.size() > skip ? heap.size() - static_cast<size_t>(skip) : 0;
  if (kept > kFewKeptRows && kept > values.rows / kScanShare) return std::nullopt;

  std::optional<plan::NameSet> projection;
  if (scan->required_properties) projection.emplace(scan->required_properties->begin(), scan->required_properties->end());
  Rows out;
  for (size_t i = skip; i < heap.size(); ++i) {
    auto found = w.snapshot().lookup_node(*scan->label, values.ids[heap[i]], storage::NodeLsn::kOmitted);
    if (!found.ok()) return RowsResult(core::Err(from_storage(found.error())));
    // The scan found this node in the same snapshot; a miss would be a
    // storage fault, which the plain scan path reports its own way.
    if (!found.value()) return std::nullopt;
    storage::NodeRecord& record = *found.value();
    if (projection) std::erase_if(record.properties, [&](const auto& entry) { return !projection->contains(entry.first); });
    Row row;
    row.emplace(scan->variable, node_value(std::move(record)));
    out.push_back(std::move(row));
  }
  return RowsResult(std::move(out));
}

}  // namespace velkor::query::walker
