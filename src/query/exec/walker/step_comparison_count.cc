// The count of one step whose Filter compares a property of one end with
// a property of the other:
//
//   MATCH (a:Person)-[:KNOWS]->(b:Person) WHERE a.age < b.age RETURN count(*)
//   MATCH (a:V)<-[r:E]-(b) WHERE b.score >= a.score AND a.city = 'x' RETURN count(r)
//   MATCH (a:V)-[:E]->(b:V) WHERE a.age < b.age RETURN a.city AS city, count(*) AS n
//
// answered without a row: the step's relationships laid out by the node
// table's rows (storage/read/row_aligned_degrees.h, RowAlignedStep), each
// end's property read as a flat typed column by row, each end's label and
// its own tests as a selection of rows (select_label_rows), and the rows
// counted over ranges of source rows on the scan threads. Grouped by a
// plain property of the source, each source row's count goes to its value
// in the table's coded column, and the groups come as the Aggregate
// operator makes them (in the order of their key texts).
//
// The comparison is the evaluator's over numbers: integers exactly,
// floats as doubles (a NaN orders against nothing and equals nothing), an
// integer against a float as the nearest double; a node without the
// property makes the comparison null, which drops the row. A column the
// typed side-car does not hold as one numeric kind (texts, booleans, a mix
// of kinds) leaves the count to the operators, as does everything the
// layout does not decide (nodes or relationships of the type in memory,
// tombstones among the step's tables, several node tables).
// Event "walker::step_comparison_count.ran" when it answered.
#include <algorithm>
#include <array>
#include <bit>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/profile.h"
#include "query/exec/limits.h"
#include "query/exec/value_key.h"
#include "query/exec/walker/aggregate_state.h"
#include "query/exec/walker/column_filtered_scan.h"
#include "query/exec/walker/node_property_reads.h"
#include "query/exec/walker/partner_numbers.h"
#include "query/exec/walker/property_predicates.h"
#include "query/exec/walker/run.h"
#include "query/exec/walker/special_paths.h"
#include "storage/read/label_projected_scan.h"
#include "storage/read/node_scan_columns.h"
#include "storage/read/row_aligned_degrees.h"
#include "storage/read/snapshot.h"
#include "storage/read/spread_reads.h"
#include "storage/read/typed_scan_columns.h"

namespace velkor::query::walker {
namespace {

using storage::ColumnTest;

// source.property OP target.property, the source's property on the left.
struct CrossComparison {
  BinaryOp op = BinaryOp::kLt;
  std::string source_property;
  std::string target_property;
};

std::optional<CrossComparison> cross_comparison(const Expr& expr, const std::string& source,
                                                const std::string& target) {
  const auto* binary = expr.as<BinaryExpr>();
  if (binary == nullptr || !is_comparison(binary->op)) return std::nullopt;
  if (auto left = plain_property(*binary->left, source)) {
    if (auto right = plain_property(*binary->right, target)) {
      return CrossComparison{binary->op, std::move(*left), std::move(*right)};
    }
  }
  if (auto left = plain_property(*binary->left, target)) {
    if (auto right = plain_property(*binary->right, source)) {
      return CrossComparison{mirrored_comparison(binary->op), std::move(*right), std::move(*left)};
    }
  }
  return std::nullopt;
}

struct Shape {
  std::optional<std::string> key;  // the source's property the count is grouped by
  const plan::Expand* expand = nullptr;
  const plan::NodeScan* scan = nullptr;
  CrossComparison comparison;
  std::vector<ColumnTest> source_tests;  // the scan's predicates first
  std::vector<ColumnTest> target_tests;
};

// Every aggregate counts rows: count(*), or the count of an end or of the
// relationship, never null in the step's rows.
bool counts_rows(const plan::Aggregate& op, const plan::Expand& expand) {
  for (const plan::AggregateEntry& entry : op.aggregates) {
    if (entry.function != plan::AggregateFunction::kCount || entry.distinct) return false;
    if (!entry.argument) continue;
    const auto* variable = entry.argument->as<VariableExpr>();
    if (variable == nullptr) return false;
    const std::string& name = variable->name.text;
    if (name != expand.source && name != expand.target && name != expand.rel_variable) return false;
  }
  return true;
}

// With `w` null the shape is read from the plan alone: a conjunct shaped
// as a column test stands for the test its values make when the statement
// runs (column_test_shape), and no test is kept.
std::optional<Shape> shape_of(const Walker* w, const plan::Aggregate& op) {
  auto test_of = [w](const Expr& expr, const std::string& variable, std::vector<ColumnTest>& out) {
    if (w == nullptr) return column_test_shape(expr, variable).has_value();
    std::optional<ColumnTest> test = column_test_of(*w, expr, variable);
    if (test) out.push_back(std::move(*test));
    return test.has_value();
  };
  if (op.keys.size() > 1 || op.aggregates.empty()) return std::nullopt;
  Shape shape;
  std::vector<const plan::Filter*> filters;
  shape.expand = under_filters(*op.input, filters).as<plan::Expand>();
  if (shape.expand == nullptr || filters.empty()) return std::nullopt;
  const plan::Expand& step = *shape.expand;
  if (step.range || step.optional || step.target_bound || step.shortest != plan::ShortestMode::kNone ||
      step.path_variable || !step.rel_properties.empty() || !step.target_properties.empty() || !step.types ||
      step.types->size() != 1 || step.direction == plan::Direction::kBoth || step.target_labels.size() > 1 ||
      step.target == step.source || !counts_rows(op, step)) {
    return std::nullopt;
  }
  if (!op.keys.empty()) {
    shape.key = plain_property(op.keys.front().expression, step.source);
    if (!shape.key) return std::nullopt;
  }
  std::vector<const plan::Filter*> scan_filters;
  shape.scan = under_filters(*step.input, scan_filters).as<plan::NodeScan>();
  if (shape.scan == nullptr || shape.scan->variable != step.source) return std::nullopt;
  for (const storage::PropertyPredicate& predicate : shape.scan->predicates) {
    shape.source_tests.push_back(ColumnTest{predicate, false});
  }
  std::vector<const Expr*> parts;
  for (const plan::Filter* filter : scan_filters) conjuncts(filter->predicate, parts);
  for (const Expr* part : parts) {
    if (!test_of(*part, step.source, shape.source_tests)) return std::nullopt;
  }
  parts.clear();
  for (const plan::Filter* filter : filters) conjuncts(filter->predicate, parts);
  bool compared = false;
  for (const Expr* part : parts) {
    if (std::optional<CrossComparison> comparison = cross_comparison(*part, step.source, step.target)) {
      if (compared) return std::nullopt;  // one comparison of the two ends
      shape.comparison = std::move(*comparison);
      compared = true;
    } else if (test_of(*part, step.source, shape.source_tests)) {
    } else if (test_of(*part, step.target, shape.target_tests)) {
    } else {
      return std::nullopt;
    }
  }
  if (!compared) return std::nullopt;
  return shape;
}

// One end's rows that take part: 1 where the row passes the end's label
// and tests and holds a value of the compared property.
std::vector<uint8_t> taking_part(const storage::Snapshot& snapshot, const storage::ScanVector<uint8_t>& pass,
                                 const storage::TypedScanArray& values) {
  std::vector<uint8_t> out(pass.size());
  const size_t rows = out.size();
  storage::spread_reads(snapshot, rows < (size_t{1} << 16) ? 1 : 8, [&](size_t k) {
    const size_t parts = rows < (size_t{1} << 16) ? 1 : 8;
    for (size_t r = rows * k / parts; r < rows * (k + 1) / parts; ++r) out[r] = pass[r] & values.present[r];
  });
  return out;
}

// Values of a typed column as the comparison reads them: int64 values, or
// doubles (`floats`, or an integer column met with a float one).
template <bool kFloats, class V>
V value_at(const uint64_t* words, size_t row) {
  if constexpr (kFloats) {
    return std::bit_cast<double>(words[row]);
  } else {
    return static_cast<V>(static_cast<int64_t>(words[row]));
  }
}

// The C++ comparisons of two int64 or of two doubles are the evaluator's
// (a NaN is unordered, unequal to all, and <> to all).
template <BinaryOp kOp, class V>
bool compares(V a, V b) {
  if constexpr (kOp == BinaryOp::kLt) return a < b;
  if constexpr (kOp == BinaryOp::kGt) return a > b;
  if constexpr (kOp == BinaryOp::kLe) return a <= b;
  if constexpr (kOp == BinaryOp::kGe) return a >= b;
  if constexpr (kOp == BinaryOp::kEq) return a == b;
  return a != b;
}

struct CountInput {
  const storage::RowAlignedStep* step = nullptr;
  const uint8_t* sources = nullptr;  // taking part, by row
  const uint8_t* targets = nullptr;
  const uint64_t* source_words = nullptr;
  const uint64_t* target_words = nullptr;
  const void* narrow = nullptr;  // the target's narrowed values, when made
  uint32_t* per_row = nullptr;   // when grouped: each source row's count
};

// Parts the per-row preparations are split in.
constexpr size_t kPrepareParts = 8;

template <BinaryOp kOp, bool kSourceFloats, bool kTargetFloats>
uint64_t count_rows(const CountInput& in, size_t first, size_t end) {
  using V = std::conditional_t<kSourceFloats || kTargetFloats, double, int64_t>;
  const storage::RowAlignedStep& step = *in.step;
  uint64_t n = 0;
  for (size_t r = first; r < end; ++r) {
    if (in.sources[r] == 0) continue;
    const V a = value_at<kSourceFloats, V>(in.source_words, r);
    const uint32_t to = step.first(r + 1);
    uint32_t row_n = 0;
    for (uint32_t e = step.first(r); e < to; ++e) {
      const uint32_t t = step.partner_row(e);
      if (t == storage::RowAlignedStep::kNoRow || in.targets[t] == 0) continue;
      row_n += compares<kOp, V>(a, value_at<kTargetFloats, V>(in.target_words, t)) ? 1 : 0;
    }
    if (in.per_row != nullptr) in.per_row[r] = row_n;
    n += row_n;
  }
  return n;
}

// The same where the target's values are integers narrow enough for T:
// in.narrow holds each target row's value, kNone where the row takes no
// part, so that a relationship reads one small array at its partner.
template <class T>
inline constexpr T kNone = std::numeric_limits<T>::min();

template <BinaryOp kOp, class T>
uint64_t count_narrow_rows(const CountInput& in, size_t first, size_t end) {
  const storage::RowAlignedStep& step = *in.step;
  const T* narrow = static_cast<const T*>(in.narrow);
  uint64_t n = 0;
  for (size_t r = first; r < end; ++r) {
    if (in.sources[r] == 0) continue;
    const auto a = static_cast<int64_t>(in.source_words[r]);
    const uint32_t to = step.first(r + 1);
    uint32_t row_n = 0;
    for (uint32_t e = step.first(r); e < to; ++e) {
      const uint32_t t = step.partner_row(e);
      if (t == storage::RowAlignedStep::kNoRow) continue;
      const T b = narrow[t];
      row_n += static_cast<uint32_t>((b != kNone<T>) & compares<kOp, int64_t>(a, b));
    }
    if (in.per_row != nullptr) in.per_row[r] = row_n;
    n += row_n;
  }
  return n;
}

using RangeCount = uint64_t (*)(const CountInput&, size_t, size_t);

template <class T>
RangeCount narrow_counter_for(BinaryOp op) {
  switch (op) {
    case BinaryOp::kLt: return count_narrow_rows<BinaryOp::kLt, T>;
    case BinaryOp::kGt: return count_narrow_rows<BinaryOp::kGt, T>;
    case BinaryOp::kLe: return count_narrow_rows<BinaryOp::kLe, T>;
    case BinaryOp::kGe: return count_narrow_rows<BinaryOp::kGe, T>;
    case BinaryOp::kEq: return count_narrow_rows<BinaryOp::kEq, T>;
    default: return count_narrow_rows<BinaryOp::kNotEq, T>;
  }
}

// The target's integer values taking part, as T (kNone elsewhere), when
// each fits above kNone; nothing otherwise.
template <class T>
std::optional<std::vector<T>> narrowed(const storage::Snapshot& snapshot, const uint8_t* targets,
                                       const uint64_t* words, size_t rows) {
  std::vector<T> out(rows);
  std::array<uint8_t, kPrepareParts> fits{};
  storage::spread_reads(snapshot, kPrepareParts, [&](size_t k) {
    bool all = true;
    for (size_t r = rows * k / kPrepareParts; r < rows * (k + 1) / kPrepareParts; ++r) {
      const auto v = static_cast<int64_t>(words[r]);
      if (targets[r] == 0) {
        out[r] = kNone<T>;
        continue;
      }
      all = all && v > std::numeric_limits<T>::min() && v <= std::numeric_limits<T>::max();
      out[r] = static_cast<T>(v);
    }
    fits[k] = all ? 1 : 0;
  });
  if (std::any_of(fits.begin(), fits.end(), [](uint8_t f) { return f == 0; })) return std::nullopt;
  return out;
}

template <BinaryOp kOp>
RangeCount counter_for(bool source_floats, bool target_floats) {
  if (source_floats) return target_floats ? count_rows<kOp, true, true> : count_rows<kOp, true, false>;
  return target_floats ? count_rows<kOp, false, true> : count_rows<kOp, false, false>;
}

RangeCount counter_for(BinaryOp op, bool source_floats, bool target_floats) {
  switch (op) {
    case BinaryOp::kLt: return counter_for<BinaryOp::kLt>(source_floats, target_floats);
    case BinaryOp::kGt: return counter_for<BinaryOp::kGt>(source_floats, target_floats);
    case BinaryOp::kLe: return counter_for<BinaryOp::kLe>(source_floats, target_floats);
    case BinaryOp::kGe: return counter_for<BinaryOp::kGe>(source_floats, target_floats);
    case BinaryOp::kEq: return counter_for<BinaryOp::kEq>(source_floats, target_floats);
    default: return counter_for<BinaryOp::kNotEq>(source_floats, target_floats);
  }
}

// Ranges of source rows counted at once: about equal shares of the
// relationships, a few per scan thread so that hubs even out.
constexpr size_t kRanges = 32;
constexpr size_t kRangesPerRound = 8;
constexpr uint64_t kOneRangeBelow = uint64_t{1} << 16;

// The groups of a count by the source's property: each row's count added
// to its value's, the groups with rows made in the order of their key
// texts, as the Aggregate operator makes them.
RowsResult groups_of(const plan::Aggregate& op, const storage::NodeTableColumn& key,
                     const std::vector<uint32_t>& per_row) {
  std::vector<uint64_t> by_code(key.values.size() + 1, 0);
  for (size_t r = 0; r < per_row.size(); ++r) by_code[key.codes[r]] += per_row[r];
  std::map<std::string, AggregateGroup> groups;
  std::string text;
  for (size_t code = 0; code < by_code.size(); ++code) {
    if (by_code[code] == 0) continue;
    core::RuntimeValue value = code == 0 ? core::RuntimeValue() : runtime_from_property(key.values[code - 1]);
    text.clear();
    append_value_key(text, value);
    text += '|';
    auto [it, made] = groups.try_emplace(text);
    if (made) {
      it->second = AggregateGroup::fresh(op);
      it->second.keys.push_back(std::move(value));
    }
    for (AggregateState& state : it->second.states) state.add_present_rows(by_code[code]);
  }
  Rows out;
  out.reserve(groups.size());
  for (auto& [unused, group] : groups) {
    VELKOR_ASSIGN_OR_RETURN(Row row, group.finish(op));
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace

bool step_comparison_count_fits(const plan::Aggregate& op) { return shape_of(nullptr, op).has_value(); }

std::optional<RowsResult> step_comparison_count(Walker& w, const plan::Aggregate& op) {
  if (current_row_cap()) return std::nullopt;
  std::optional<Shape> shape = shape_of(&w, op);
  if (!shape) return std::nullopt;
  const storage::Snapshot& snapshot = w.snapshot();
  const storage::SstDescriptor* table = storage::sole_node_table(snapshot);
  const std::shared_ptr<storage::AdjacencyCache>& cache = snapshot.adjacency_cache();
  if (table == nullptr || cache == nullptr) return std::nullopt;
  core::profile::ProfileSpan span("walker::step_comparison_count");
  auto failed = [](ExecError error) { return std::optional<RowsResult>(RowsResult(core::Err(std::move(error)))); };
  const plan::Expand& step_op = *shape->expand;
  const auto direction =
      step_op.direction == plan::Direction::kOutgoing ? storage::EdgeDirection::kOut : storage::EdgeDirection::kIn;
  std::optional<std::string_view> target_label;
  if (!step_op.target_labels.empty()) target_label = step_op.target_labels.front();
  const std::string& source_property = shape->comparison.source_property;
  const std::string& target_property = shape->comparison.target_property;

  // Both selections and both columns are read beside the layout's own
  // reads (a cold statement reads each from its own objects).
  std::optional<storage::StorageResult<std::optional<storage::ScanVector<uint8_t>>>> source_pass, target_pass;
  std::shared_ptr<const storage::TypedScanArray> source_values, target_values;
  const bool one_column = source_property == target_property;
  storage::ReadsAlongside alongside{one_column ? 3u : 4u, [&](size_t task) {
                                      switch (task) {
                                        case 0:
                                          source_pass = storage::select_label_rows(snapshot, shape->scan->label,
                                                                                   shape->source_tests);
                                          break;
                                        case 1:
                                          target_pass = storage::select_label_rows(snapshot, target_label,
                                                                                   shape->target_tests);
                                          break;
                                        case 2:
                                          source_values = storage::typed_scan_array(snapshot, *table, source_property);
                                          break;
                                        default:
                                          target_values = storage::typed_scan_array(snapshot, *table, target_property);
                                          break;
                                      }
                                    }};
  std::optional<storage::StorageResult<std::optional<storage::RowAlignedStep>>> step =
      storage::row_aligned_step(snapshot, step_op.types->front(), direction,
                                [&](const storage::SharedCsr& block) {
                                  return cache->partner_ranks(snapshot, block,
                                                              [&] { return rank_block_partners(*block); });
                                },
                                alongside);
  if (one_column) target_values = source_values;
  if (!step->ok()) return failed(from_storage(step->error()));
  if (!source_pass->ok()) return failed(from_storage(source_pass->error()));
  if (!target_pass->ok()) return failed(from_storage(target_pass->error()));
  if (!step->value() || !source_pass->value() || !target_pass->value() || source_values == nullptr ||
      target_values == nullptr) {
    return std::nullopt;
  }
  const storage::RowAlignedStep& laid = *step->value();
  const size_t rows = laid.rows();
  if (source_pass->value()->size() != rows || target_pass->value()->size() != rows ||
      source_values->size() != rows || target_values->size() != rows) {
    return std::nullopt;
  }
  // The grouping key's values by row, as the table's coded column.
  std::shared_ptr<const storage::NodeTableColumn> key_column;
  if (shape->key) {
    storage::NodeTableSource source(snapshot, *table);
    auto scanned = storage::node_table_scan(source, false, std::span<const std::string>(&*shape->key, 1));
    if (!scanned.ok()) return failed(from_storage(scanned.error()));
    if (scanned.value().columns.size() != 1 || scanned.value().columns.front() == nullptr) return std::nullopt;
    key_column = scanned.value().columns.front();
    if (key_column->counts_only || key_column->codes.size() != rows) return std::nullopt;
  }
  if (auto stop = deadline_error()) return failed(std::move(*stop));
  // Two selections and a narrowed column at most, a few bytes a row.
  if (auto refused = memory_error(uint64_t{rows} * 8, "Expand")) return failed(std::move(*refused));

  const std::vector<uint8_t> sources = taking_part(snapshot, *source_pass->value(), *source_values);
  const std::vector<uint8_t> targets = taking_part(snapshot, *target_pass->value(), *target_values);
  CountInput input{&laid, sources.data(), targets.data(), source_values->words.data(),
                   target_values->words.data()};
  std::vector<uint32_t> per_row(shape->key ? rows : 0, 0);
  if (shape->key) input.per_row = per_row.data();
  const BinaryOp compared = shape->comparison.op;
  RangeCount count = counter_for(compared, source_values->floats, target_values->floats);
  // Integers on both ends: the target's values in the narrowest type that
  // holds them (an age in a byte), read at each partner in place of a
  // presence byte and a word.
  std::optional<std::vector<int8_t>> bytes;
  std::optional<std::vector<int16_t>> shorts;
  std::optional<std::vector<int32_t>> ints;
  if (!source_values->floats && !target_values->floats) {
    const uint64_t* words = target_values->words.data();
    if ((bytes = narrowed<int8_t>(snapshot, targets.data(), words, rows))) {
      input.narrow = bytes->data();
      count = narrow_counter_for<int8_t>(compared);
    } else if ((shorts = narrowed<int16_t>(snapshot, targets.data(), words, rows))) {
      input.narrow = shorts->data();
      count = narrow_counter_for<int16_t>(compared);
    } else if ((ints = narrowed<int32_t>(snapshot, targets.data(), words, rows))) {
      input.narrow = ints->data();
      count = narrow_counter_for<int32_t>(compared);
    }
  }
  // Range k starts at the first row whose relationships start at or after
  // k / ranges of them.
  const uint64_t relationships = laid.relationships();
  const size_t ranges = relationships < kOneRangeBelow ? 1 : kRanges;
  std::vector<size_t> bounds(ranges + 1, rows);
  bounds[0] = 0;
  for (size_t k = 1; k < ranges; ++k) {
    const uint64_t wanted = relationships * k / ranges;
    size_t low = bounds[k - 1], high = rows;
    while (low < high) {
      const size_t mid = low + (high - low) / 2;
      if (laid.first(mid) < wanted) {
        low = mid + 1;
      } else {
        high = mid;
      }
    }
    bounds[k] = low;
  }
  // In rounds, the deadline tested between them on this thread.
  std::vector<uint64_t> counts(ranges, 0);
  for (size_t round = 0; round < ranges; round += kRangesPerRound) {
    const size_t in_round = std::min(kRangesPerRound, ranges - round);
    storage::spread_reads(snapshot, in_round, [&](size_t k) {
      counts[round + k] = count(input, bounds[round + k], bounds[round + k + 1]);
    });
    if (auto stop = deadline_error()) return failed(std::move(*stop));
  }
  uint64_t total = 0;
  for (uint64_t n : counts) total += n;

  if (!shape->key) {
    return RowsResult(count_row(op, total));
  }
  return groups_of(op, *key_column, per_row);
}

}  // namespace velkor::query::walker
