// The fused scan TopN: a TopN that keeps a few leading rows of a labelled
// NodeScan (with any Filters between them), whose Filters read nothing but
// plain properties of the scanned node and parameters and whose sort items
// each read one plain property of it (n.age DESC, toLower(n.name)), ranks
// the nodes from the scan's property columns and reads whole records only
// for the nodes it keeps. It gives what the operators give one after the
// other: the same live nodes in the same (ascending id) order; each Filter
// over the rows the one below kept, in row order; the sort keys evaluated
// row by row, item by item, over the filtered rows, so the first failure is
// the one the row path meets; rows ranked by compare_sort_key with ties in
// scan order; each kept node as the scan binds it (its properties trimmed
// to the scan's projection); and the row cap applied to the scanned nodes.
// Expressions are evaluated against a node holding the properties they
// read; one that reads one property and not the clock is evaluated once per
// distinct value of it.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "core/profile.h"
#include "query/exec/limits.h"
#include "query/exec/paging.h"
#include "query/exec/sort_keys.h"
#include "query/exec/walker/node_property_reads.h"
#include "query/exec/walker/property_comparison.h"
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
constexpr uint32_t kUnseen = ~uint32_t{0};

// An expression with the columns of the properties it reads.
struct Reader {
  const Expr* expr = nullptr;
  std::vector<std::string> names;
  std::vector<size_t> columns;
  bool per_value = false;  // one column and no clock: one result per value
  bool plain = false;      // exactly a plain property: its value, nothing to evaluate
};

struct FusedShape {
  const plan::NodeScan* scan = nullptr;
  std::vector<std::string> properties;
  std::vector<Reader> filters;  // the lowest Filter first
  std::vector<Reader> keys;     // per sort item, each per value
};

std::optional<FusedShape> fused_shape(const plan::TopN& op) {
  std::vector<const plan::Filter*> filters;  // the highest first
  FusedShape out;
  out.scan = under_filters(*op.input, filters).as<plan::NodeScan>();
  if (out.scan == nullptr || !out.scan->label || op.sort_items.empty()) return std::nullopt;
  auto reader = [&](const Expr& expr) -> std::optional<Reader> {
    Reader r{&expr, {}, {}, false};
    if (!reads_plain_properties(expr, out.scan->variable, r.names)) return std::nullopt;
    for (const std::string& name : r.names) {
      auto it = std::find(out.properties.begin(), out.properties.end(), name);
      r.columns.push_back(static_cast<size_t>(it - out.properties.begin()));
      if (it == out.properties.end()) out.properties.push_back(name);
    }
    r.per_value = r.columns.size() == 1 && !reads_clock(expr);
    r.plain = plain_property(expr, out.scan->variable).has_value();
    return r;
  };
  for (auto it = filters.rbegin(); it != filters.rend(); ++it) {
    std::optional<Reader> r = reader((*it)->predicate);
    if (!r) return std::nullopt;
    out.filters.push_back(std::move(*r));
  }
  for (const plan::SortItem& item : op.sort_items) {
    std::optional<Reader> r = reader(item.expression);
    if (!r || !r->per_value) return std::nullopt;
    out.keys.push_back(std::move(*r));
  }
  return out;
}

// Evaluates expressions against a node that holds only the properties each
// one reads.
class NodeEvaluator {
 public:
  NodeEvaluator(Walker& w, const std::string& variable, const storage::LabelValues& values)
      : w_(w), values_(values) {
    row_.emplace(variable, core::NodeValue());
    node_ = row_.begin()->second.get_if<core::NodeValue>();
  }

  EvalResult evaluate_at(const Reader& reader, size_t row) {
    node_->properties.clear();
    for (size_t c = 0; c < reader.columns.size(); ++c) {
      if (const core::PropertyValue* value = values_.value(reader.columns[c], row)) {
        node_->properties.emplace(reader.names[c], runtime_from_property(*value));
      }
    }
    return evaluate(*reader.expr, row_, w_.eval());
  }

 private:
  Walker& w_;
  const storage::LabelValues& values_;
  Row row_;
  core::NodeValue* node_ = nullptr;
};

// compare_sort_key over two rows of a typed array, without making their
// values: nulls last in both directions, integers by value, floats by value
// with NaN after every number (and equal to NaN), -0.0 equal to 0.0.
int compare_array_rows(const storage::LabelValues::Array& array, size_t a, size_t b, bool descending) {
  const bool held_a = array.present[a] != 0;
  const bool held_b = array.present[b] != 0;
  if (!held_a || !held_b) return held_a == held_b ? 0 : (held_a ? -1 : 1);
  int c = 0;
  if (array.floats) {
    const double x = std::bit_cast<double>(array.words[a]);
    const double y = std::bit_cast<double>(array.words[b]);
    const bool nan_x = std::isnan(x), nan_y = std::isnan(y);
    if (nan_x || nan_y) c = nan_x == nan_y ? 0 : (nan_x ? 1 : -1);
    else c = x < y ? -1 : (y < x ? 1 : 0);
  } else {
    const auto x = static_cast<int64_t>(array.words[a]);
    const auto y = static_cast<int64_t>(array.words[b]);
    c = x < y ? -1 : (y < x ? 1 : 0);
  }
  return descending ? -c : c;
}

// A row's place in the order of compare_array_rows as one word, smaller
// first: nulls last; floats by value with -0.0 as 0.0 and NaN after every
// number (before, descending); integers by value.
struct RankedRow {
  bool null = false;
  uint64_t rank = 0;
  size_t row = 0;
  friend bool operator<(const RankedRow& a, const RankedRow& b) {
    if (a.null != b.null) return b.null;
    return a.rank != b.rank ? a.rank < b.rank : a.row < b.row;
  }
};

RankedRow ranked(const storage::LabelValues::Array& array, size_t row, bool descending) {
  RankedRow out{array.present[row] == 0, 0, row};
  if (out.null) return out;
  uint64_t key = array.words[row];
  if (array.floats) {
    double value = std::bit_cast<double>(key);
    if (std::isnan(value)) {
      key = ~uint64_t{0};
    } else {
      if (value == 0.0) value = 0.0;
      const auto bits = std::bit_cast<uint64_t>(value);
      key = (bits >> 63) != 0 ? ~bits : bits | (uint64_t{1} << 63);
    }
  } else {
    key ^= uint64_t{1} << 63;
  }
  out.rank = descending ? ~key : key;
  return out;
}

// The `wanted` leading rows of `rows` (null: every row of the array) by
// one array key, ties in row order, as the heap over compare_rows keeps them.
std::vector<size_t> leading_rows(const storage::LabelValues::Array& array, bool descending,
                                 const std::vector<size_t>* rows, size_t wanted) {
  const size_t count = rows != nullptr ? rows->size() : array.present.size();
  std::vector<RankedRow> heap;
  heap.reserve(std::min(wanted, count));
  for (size_t i = 0; i < count && wanted != 0; ++i) {
    const RankedRow row = ranked(array, rows != nullptr ? (*rows)[i] : i, descending);
    if (heap.size() < wanted) {
      heap.push_back(row);
      std::push_heap(heap.begin(), heap.end());
    } else if (row < heap.front()) {
      std::pop_heap(heap.begin(), heap.end());
      heap.back() = row;
      std::push_heap(heap.begin(), heap.end());
    }
  }
  std::sort_heap(heap.begin(), heap.end());
  std::vector<size_t> out;
  for (const RankedRow& row : heap) out.push_back(row.row);
  return out;
}

}  // namespace

bool scan_top_n_fits(const plan::TopN& op) { return fused_shape(op).has_value(); }

std::optional<RowsResult> scan_top_n(Walker& w, const plan::TopN& op, uint64_t skip, uint64_t limit) {
  if (rows_wanted(skip, limit) > kMostKeptRows) return std::nullopt;
  std::optional<FusedShape> shape = fused_shape(op);
  if (!shape) return std::nullopt;
  const plan::NodeScan& scan = *shape->scan;
  const auto wanted = static_cast<size_t>(rows_wanted(skip, limit));

  // The scan's own operator frame.
  if (auto stop = deadline_error()) return RowsResult(core::Err(std::move(*stop)));
  // Filters comparing one property with a constant, decided without the
  // evaluator. A property read only by those and by plain sort keys may
  // come as a typed array: tested and ranked in loops over its words.
  std::vector<std::optional<PropertyComparison>> comparisons(shape->filters.size());
  for (size_t f = 0; f < shape->filters.size(); ++f) {
    if (shape->filters[f].per_value) {
      comparisons[f] = PropertyComparison::of(*shape->filters[f].expr, scan.variable, w.eval());
    }
  }
  std::vector<uint8_t> as_arrays(shape->properties.size(), 0);
  for (size_t f = 0; f < shape->filters.size(); ++f) {
    if (comparisons[f]) as_arrays[shape->filters[f].columns[0]] = 1;
  }
  for (const Reader& key : shape->keys) {
    if (key.plain) as_arrays[key.columns[0]] = 1;
  }
  for (size_t f = 0; f < shape->filters.size(); ++f) {
    if (!comparisons[f]) {
      for (size_t column : shape->filters[f].columns) as_arrays[column] = 0;
    }
  }
  for (const Reader& key : shape->keys) {
    if (!key.plain) as_arrays[key.columns[0]] = 0;
  }
  // Rows come placed in their tables where they can: only the kept rows'
  // ids are read, not every id of the label.
  auto scanned = storage::scan_label_values(w.snapshot(), *scan.label, shape->properties, scan.predicates,
                                            /*with_ids=*/false, as_arrays, /*places=*/true);
  if (!scanned.ok()) return RowsResult(core::Err(from_storage(scanned.error())));
  const storage::LabelValues& values = scanned.value();
  if (exceeds_row_cap(values.rows)) return RowsResult(core::Err(ExecError::row_cap(*current_row_cap())));
  NodeEvaluator node(w, scan.variable, values);

  // Each Filter over the rows the one below kept.
  // Without Filters, one key from a typed array ranks the rows by their
  // number alone.
  const auto& first_key = values.arrays[shape->keys[0].columns[0]];
  const bool ranked_by_number = shape->filters.empty() && shape->keys.size() == 1 && first_key.has_value();
  std::vector<size_t> rows(ranked_by_number ? 0 : values.rows);
  for (size_t r = 0; r < rows.size(); ++r) rows[r] = r;
  for (size_t f = 0; f < shape->filters.size(); ++f) {
    const Reader& filter = shape->filters[f];
    if (auto stop = deadline_error()) return RowsResult(core::Err(std::move(*stop)));
    const std::optional<PropertyComparison>& comparison = comparisons[f];
    if (comparison && values.arrays[filter.columns[0]]) {
      const storage::LabelValues::Array& array = *values.arrays[filter.columns[0]];
      std::vector<uint8_t> pass(values.rows);
      comparison->passes_words(array.floats, array.words.data(), array.present.data(), values.rows, pass.data());
      size_t kept = 0;
      for (const size_t r : rows) {
        if (pass[r] != 0) rows[kept++] = r;
      }
      rows.resize(kept);
      continue;
    }
    // Per value code when per value: kUnknown until decided.
    constexpr int8_t kUnknown = -1;
    std::vector<int8_t> memo;
    if (filter.per_value) memo.assign(values.dictionaries[filter.columns[0]].size(), kUnknown);
    size_t kept = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
      const size_t r = rows[i];
      if (i % 4096 == 0) {
        if (auto stop = deadline_error()) return RowsResult(core::Err(std::move(*stop)));
      }
      bool pass = false;
      int8_t* known = filter.per_value ? &memo[values.codes[filter.columns[0]][r]] : nullptr;
      if (known != nullptr && *known != kUnknown) {
        pass = *known != 0;
      } else if (comparison) {
        pass = comparison->passes(values.value(filter.columns[0], r));
      } else {
        auto result = node.evaluate_at(filter, r);
        if (!result.ok()) return RowsResult(core::Err(exec_error_from_eval(result.error())));
        pass = is_true(result.value());
      }
      if (known != nullptr) *known = pass ? 1 : 0;
      if (pass) rows[kept++] = r;
    }
    rows.resize(kept);
  }

  // The sort keys, row by row and item by item, once per distinct value.
  // A plain property's key is its value, made when a comparison needs it:
  // over a column of distinct values a key per row would be most of the
  // work, for a heap that keeps a few.
  if (auto stop = deadline_error()) return RowsResult(core::Err(std::move(*stop)));
  const size_t width = shape->keys.size();
  std::vector<std::vector<uint32_t>> slot_of_code(width);
  std::vector<std::vector<core::RuntimeValue>> results(width);
  for (size_t k = 0; k < width; ++k) {
    if (shape->keys[k].plain) continue;
    slot_of_code[k].assign(values.dictionaries[shape->keys[k].columns[0]].size(), kUnseen);
  }
  const bool evaluated = std::any_of(shape->keys.begin(), shape->keys.end(), [](const Reader& r) { return !r.plain; });
  // As in the row path, fewer than two rows need no keys.
  if (rows.size() >= 2 && evaluated) {
    for (size_t i = 0; i < rows.size(); ++i) {
      if (i % 4096 == 0) {
        if (auto stop = deadline_error()) return RowsResult(core::Err(std::move(*stop)));
      }
      for (size_t k = 0; k < width; ++k) {
        if (shape->keys[k].plain) continue;
        uint32_t& slot = slot_of_code[k][values.codes[shape->keys[k].columns[0]][rows[i]]];
        if (slot != kUnseen) continue;
        auto result = node.evaluate_at(shape->keys[k], rows[i]);
        if (!result.ok()) return RowsResult(core::Err(exec_error_from_eval(result.error())));
        slot = static_cast<uint32_t>(results[k].size());
        results[k].push_back(std::move(result).value());
      }
    }
  }
  // The key of item k for a row that is a plain property: its value (null
  // where the node holds none).
  auto plain_key = [&](size_t k, size_t row) {
    const core::PropertyValue* value = values.value(shape->keys[k].columns[0], row);
    return value == nullptr ? core::RuntimeValue() : runtime_from_property(*value);
  };
  // A max-heap of rows keeps the best `wanted`; a later row displaces the
  // worst only when its key is strictly smaller, so ties keep scan order as
  // the stable sort does.
  auto compare_rows = [&](size_t a, size_t b) {
    for (size_t k = 0; k < width; ++k) {
      if (const auto& array = values.arrays[shape->keys[k].columns[0]]) {
        const int c = compare_array_rows(*array, a, b, op.sort_items[k].descending);
        if (c != 0) return c;
        continue;
      }
      const std::vector<uint32_t>& codes = values.codes[shape->keys[k].columns[0]];
      if (codes[a] == codes[b]) continue;  // equal codes hold equal values
      int c = 0;
      if (shape->keys[k].plain) {
        c = compare_sort_key(plain_key(k, a), plain_key(k, b), op.sort_items[k].descending);
      } else {
        const std::vector<uint32_t>& slots = slot_of_code[k];
        c = compare_sort_key(results[k][slots[codes[a]]], results[k][slots[codes[b]]], op.sort_items[k].descending);
      }
      if (c != 0) return c;
    }
    return 0;
  };
  auto less = [&](size_t a, size_t b) {
    const int c = compare_rows(a, b);
    return c != 0 ? c < 0 : a < b;
  };
  std::vector<size_t> heap;
  heap.reserve(std::min(wanted, rows.size()));
  const storage::LabelValues::Array* only_key = width == 1 && first_key ? &*first_key : nullptr;
  if (only_key != nullptr) {
    // One key from a typed array: each row ranked by one machine word.
    heap = leading_rows(*only_key, op.sort_items[0].descending, ranked_by_number ? nullptr : &rows, wanted);
  }
  // Fewer than two rows are never compared (their keys were not evaluated).
  for (size_t i = 0; i < rows.size() && wanted != 0 && only_key == nullptr; ++i) {
    const size_t r = rows[i];
    if (heap.size() < wanted) {
      heap.push_back(r);
      std::push_heap(heap.begin(), heap.end(), less);
    } else if (compare_rows(r, heap.front()) < 0) {
      std::pop_heap(heap.begin(), heap.end(), less);
      heap.back() = r;
      std::push_heap(heap.begin(), heap.end(), less);
    }
  }
  // Heap operations stay within their range whatever the comparison says.
  if (only_key == nullptr) std::sort_heap(heap.begin(), heap.end(), less);
  // The heap holds at most SKIP + LIMIT rows, fewer when fewer pass: the
  // page may be empty.
  const std::span<const size_t> kept = page_span(std::span<const size_t>(heap), skip, limit);
  if (kept.size() > kFewKeptRows && kept.size() > values.rows / kScanShare) return std::nullopt;
  if (kept.empty()) return RowsResult(Rows());

  std::optional<plan::NameSet> projection;
  if (scan.required_properties) projection.emplace(scan.required_properties->begin(), scan.required_properties->end());
  std::vector<core::NodeId> kept_ids;
  if (values.placed) {
    core::profile::record("scan_top_n.kept_ids_by_place", 0);
    auto ids = storage::ids_at_places(w.snapshot(), values, kept);
    if (!ids.ok()) return RowsResult(core::Err(from_storage(ids.error())));
    kept_ids = std::move(ids).value();
  } else {
    for (const size_t row : kept) kept_ids.push_back(values.ids[row]);
  }
  Rows out;
  out.reserve(kept.size());
  // The kept nodes read together: the few pages of each are read on the
  // scan threads.
  auto found = w.snapshot().batch_lookup_nodes(*scan.label, kept_ids);
  if (!found.ok()) return RowsResult(core::Err(from_storage(found.error())));
  for (std::optional<storage::NodeRecord>& node : found.value()) {
    // The scan found this node in the same snapshot; a miss would be a
    // storage fault, which the plain scan path reports its own way.
    if (!node) return std::nullopt;
    storage::NodeRecord& record = *node;
    if (projection) {
      std::erase_if(record.properties, [&](const auto& entry) { return !projection->contains(entry.first); });
    }
    Row row;
    row.emplace(scan.variable, node_value(std::move(record)));
    out.push_back(std::move(row));
  }
  return RowsResult(std::move(out));
}

}  // namespace velkor::query::walker
