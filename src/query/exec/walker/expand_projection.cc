#include "query/exec/walker/expand_projection.h"

#include <algorithm>
#include <string>
#include <vector>

#include "core/profile.h"
#include "query/exec/limits.h"
#include "query/exec/limits_held.h"
#include "query/exec/packed_column.h"
#include "query/exec/value_bytes.h"
#include "query/exec/walker/column_filtered_scan.h"
#include "query/exec/walker/node_property_reads.h"
#include "query/exec/walker/property_predicates.h"
#include "storage/read/adjacency_for_many.h"
#include "storage/read/label_projected_scan.h"
#include "storage/read/node_scan_columns.h"
#include "storage/read/partner_fetch.h"
#include "storage/read/partner_presence.h"
#include "storage/read/partner_ranged_batch.h"
#include "storage/read/partner_properties.h"
#include "storage/read/sst_cache.h"
#include "storage/sst/scan_threads.h"

namespace velkor::query::walker {
namespace {

using storage::ColumnTest;

// Distinct partners tested together.
constexpr size_t kTestedAtOnce = size_t{1} << 16;
// Partners that are at least 1/kScannedShare of the target's label are
// found among the nodes its scan keeps; fewer are read by id.
constexpr uint64_t kScannedShare = 8;
// Rows made between two checks of the deadline and the memory guard, and
// by one task of the scan threads.
constexpr size_t kRowsAtOnce = size_t{1} << 18;
constexpr size_t kRowsPerTask = size_t{1} << 13;
// Sources at least this many are walked to from their targets when the
// targets that pass their tests are at most 1/kTurnedShare of them.
constexpr size_t kSourcesToTurn = size_t{1} << 16;
constexpr size_t kTurnedShare = 4;

// One projected column: a plain property of the source or of the target.
struct Item {
  const std::string* alias;
  bool of_target;
  size_t column;  // into that end's read names
};

struct Shape {
  const plan::Project* project = nullptr;
  const plan::Expand* expand = nullptr;
  const plan::NodeScan* scan = nullptr;
  std::vector<ColumnTest> source_tests;  // the scan's predicates first
  std::vector<ColumnTest> target_tests;
  std::vector<Item> items;
  std::vector<std::string> source_names;  // read for the rows, each once
  std::vector<std::string> target_names;
  bool as_cells = false;  // rows made as cells in the projection's order
};

// The rows made: as Rows, or (as_cells) row-major cells.
struct ProjectedRows {
  Rows rows;
  std::vector<core::RuntimeValue> cells;
  std::vector<PackedColumn> packed;  // or each column's values, cells then empty
  size_t count = 0;
};
using ProjectedResult = core::Result<ProjectedRows, ExecError>;

// Frees a vector's memory: assigning {} would keep its capacity.
template <class T>
void release(std::vector<T>& values) {
  std::vector<T>().swap(values);
}

size_t column_of(std::vector<std::string>& names, const std::string& name) {
  auto it = std::find(names.begin(), names.end(), name);
  if (it != names.end()) return static_cast<size_t>(it - names.begin());
  names.push_back(name);
  return names.size() - 1;
}

std::optional<Shape> shape_of(const Walker& w, const plan::LogicalPlan& top) {
  Shape shape;
  shape.project = top.as<plan::Project>();
  if (shape.project == nullptr || shape.project->distinct || !shape.project->columns_only) return std::nullopt;
  std::vector<const plan::Filter*> filters;
  const plan::LogicalPlan* at = shape.project->input.get();
  while (const auto* filter = at->as<plan::Filter>()) {
    filters.push_back(filter);
    at = filter->input.get();
  }
  shape.expand = at->as<plan::Expand>();
  if (shape.expand == nullptr) return std::nullopt;
  const plan::Expand& op = *shape.expand;
  if (op.range || op.optional || op.target_bound || op.shortest != plan::ShortestMode::kNone || op.path_variable ||
      !op.rel_properties.empty() || !op.target_properties.empty() || op.target_labels.size() > 1 ||
      op.target == op.source) {
    return std::nullopt;
  }
  // Filters over the scan test the source alone.
  at = op.input.get();
  std::vector<const plan::Filter*> scan_filters;
  while (const auto* filter = at->as<plan::Filter>()) {
    scan_filters.push_back(filter);
    at = filter->input.get();
  }
  shape.scan = at->as<plan::NodeScan>();
  if (shape.scan == nullptr || shape.scan->variable != op.source) return std::nullopt;
  for (const storage::PropertyPredicate& predicate : shape.scan->predicates) {
    shape.source_tests.push_back(ColumnTest{predicate, false});
  }
  for (const plan::Filter* filter : scan_filters) {
    std::vector<const Expr*> parts;
    conjuncts(filter->predicate, parts);
    for (const Expr* part : parts) {
      std::optional<ColumnTest> test = column_test_of(w, *part, op.source);
      if (!test) return std::nullopt;
      shape.source_tests.push_back(std::move(*test));
    }
  }
  // Each conjunct tests one end against constants: the evaluator's verdict
  // on every row, which never fails.
  for (const plan::Filter* filter : filters) {
    std::vector<const Expr*> parts;
    conjuncts(filter->predicate, parts);
    for (const Expr* part : parts) {
      if (std::optional<ColumnTest> test = column_test_of(w, *part, op.source)) {
        shape.source_tests.push_back(std::move(*test));
      } else if (std::optional<ColumnTest> test = column_test_of(w, *part, op.target)) {
        shape.target_tests.push_back(std::move(*test));
      } else {
        return std::nullopt;
      }
    }
  }
  // Sources sought by equal values (`a.name IN $names`, `a.id = $x`) are
  // few, and may be found through an index rather than a scan: the
  // operators' path seeks them.
  for (const ColumnTest& test : shape.source_tests) {
    const auto op = test.predicate.op;
    if (op == storage::PropertyPredicate::Op::kIn || (op == storage::PropertyPredicate::Op::kEq && !test.not_equal)) {
      return std::nullopt;
    }
  }
  for (const plan::ProjectItem& item : shape.project->items) {
    if (std::optional<std::string> name = plain_property(item.expression, op.source)) {
      shape.items.push_back(Item{&item.alias, false, column_of(shape.source_names, *name)});
    } else if (std::optional<std::string> name = plain_property(item.expression, op.target)) {
      shape.items.push_back(Item{&item.alias, true, 0});
      shape.items.back().column = column_of(shape.target_names, *name);
    } else {
      return std::nullopt;
    }
  }
  return shape;
}

core::RuntimeValue value_or_null(const core::PropertyValue* value) {
  return value == nullptr ? core::RuntimeValue() : runtime_from_property(*value);
}

// The kind of each item's values when every value read for it (null
// aside) is of one kind that packs; none otherwise.
std::optional<std::vector<PackedColumn::Kind>> packed_kinds(const Shape& shape,
                                                            const storage::PartnerProperties& sources,
                                                            const storage::PartnerProperties& targets) {
  using Kind = PackedColumn::Kind;
  using Stored = core::PropertyValue::Kind;
  std::vector<Kind> kinds;
  for (const Item& item : shape.items) {
    const storage::PartnerProperties& end = item.of_target ? targets : sources;
    Kind kind = Kind::kNull;
    if (item.column < end.values.size()) {
      for (const core::PropertyValue* value : end.values[item.column]) {
        if (value == nullptr || value->kind() == Stored::kNull) continue;
        Kind at = Kind::kNull;
        switch (value->kind()) {
          case Stored::kI64: at = Kind::kInteger; break;
          case Stored::kF64: at = Kind::kFloat; break;
          case Stored::kStr: at = Kind::kString; break;
          default: return std::nullopt;
        }
        if (kind != Kind::kNull && at != kind) return std::nullopt;
        kind = at;
      }
    }
    kinds.push_back(kind);
  }
  return kinds;
}

// The rows of `pairs` (a place among `row_sources`, one among `ending`,
// both ascending ids), in their order: the projected values read in one
// batch per end, then each row made on the scan threads, as a Row or as
// the row's cells in the projection's order (`shape.as_cells`).
// `sources_read`: the sources' projected values when already read, at the
// places `pairs` give (row_sources is then not read).
ProjectedResult rows_of(Walker& w, const Shape& shape, const std::vector<std::pair<uint32_t, uint32_t>>& pairs,
                        std::vector<core::NodeId> row_sources, std::vector<core::NodeId> ending,
                        std::optional<std::string_view> source_label, std::optional<std::string_view> target_label,
                        storage::PartnerProperties* sources_read = nullptr) {
  const storage::Snapshot& snapshot = w.snapshot();
  // The projected values of the nodes in rows, in one read per end.
  storage::PartnerProperties source_values;
  if (sources_read != nullptr) {
    source_values = std::move(*sources_read);
  } else if (!shape.source_names.empty() && !row_sources.empty()) {
    auto read = storage::fetch_partner_properties(snapshot, source_label, row_sources, shape.source_names,
                                                  &w.typed_columns());
    if (!read.ok()) return core::Err(from_storage(read.error()));
    source_values = std::move(read).value();
  }
  storage::PartnerProperties target_values;
  if (!shape.target_names.empty() && !ending.empty()) {
    auto read =
        storage::fetch_partner_properties(snapshot, target_label, ending, shape.target_names, &w.typed_columns());
    if (!read.ok()) return core::Err(from_storage(read.error()));
    target_values = std::move(read).value();
  }
  release(row_sources);
  release(ending);
  if (auto stop = deadline_error()) return core::Err(std::move(*stop));

  // The rows, a batch at a time on the scan threads, each batch's memory
  // charged (from its first row) before it is made.
  ProjectedRows made;
  made.count = pairs.size();
  const size_t width = shape.items.size();
  auto item_property = [&](size_t n, const Item& item) {
    const auto [source, end] = pairs[n];
    const core::PropertyValue* value = nullptr;
    if (!item.of_target) {
      // One snapshot: a scanned source is held by this read too.
      if (source_values.held[source] != 0) value = source_values.value(item.column, source);
    } else if (target_values.held[end] != 0) {
      value = target_values.value(item.column, end);
    }
    return value;
  };
  auto item_value = [&](size_t n, const Item& item) { return value_or_null(item_property(n, item)); };
  HeldMemory held("Project");
  storage::ScanThreads* threads =
      snapshot.sst_cache() != nullptr ? &snapshot.sst_cache()->node_scans().threads() : nullptr;
  if (shape.as_cells) {
    if (std::optional<std::vector<PackedColumn::Kind>> kinds = packed_kinds(shape, source_values, target_values)) {
      // Each column a task of the scan threads.
      const size_t rows = pairs.size();
      if (auto refused = held.grow(rows * shape.items.size() * 32)) return core::Err(std::move(*refused));
      made.packed.resize(shape.items.size());
      storage::run_scan_tasks(
          shape.items.size(), [] { return 0; },
          [&](int, size_t i) {
            PackedColumn column((*kinds)[i], rows);
            for (size_t n = 0; n < rows; ++n) {
              const core::PropertyValue* value = item_property(n, shape.items[i]);
              if (value == nullptr) {
                column.push_null();
              } else if (const auto* integer = value->get_if<int64_t>()) {
                column.push_integer(*integer);
              } else if (const auto* number = value->get_if<double>()) {
                column.push_float(*number);
              } else if (const auto* text = value->get_if<std::string>()) {
                column.push_text(*text);
              } else {
                column.push_null();
              }
            }
            made.packed[i] = std::move(column);
          },
          threads);
      uint64_t bytes = 0;
      for (const PackedColumn& column : made.packed) bytes += column.bytes();
      if (auto refused = held.set(bytes)) return core::Err(std::move(*refused));
      if (auto stop = deadline_error()) return core::Err(std::move(*stop));
      core::profile::record("walker::expand_projection.ran", 0);
      return made;
    }
  }
  auto make_row = [&](size_t n) {
    if (shape.as_cells) {
      core::RuntimeValue* cells = made.cells.data() + n * width;
      for (size_t i = 0; i < width; ++i) cells[i] = item_value(n, shape.items[i]);
      return;
    }
    Row& row = made.rows[n];
    for (const Item& item : shape.items) row.insert_or_assign(*item.alias, item_value(n, item));
  };
  auto made_bytes = [&](size_t n) {
    if (!shape.as_cells) return estimate_row_bytes(made.rows[n]);
    uint64_t bytes = 0;
    for (size_t i = 0; i < width; ++i) bytes += estimate_value_bytes(made.cells[n * width + i]);
    return bytes;
  };
  if (shape.as_cells) {
    made.cells.resize(pairs.size() * width);
  } else {
    made.rows.resize(pairs.size());
  }
  for (size_t from = 0; from < pairs.size(); from += kRowsAtOnce) {
    if (auto stop = deadline_error()) return core::Err(std::move(*stop));
    const size_t to = std::min(pairs.size(), from + kRowsAtOnce);
    make_row(from);
    if (auto refused = held.grow(made_bytes(from) * (to - from))) return core::Err(std::move(*refused));
    const size_t tasks = (to - from - 1 + kRowsPerTask - 1) / kRowsPerTask;
    storage::run_scan_tasks(
        tasks, [] { return 0; },
        [&](int, size_t task) {
          const size_t first = from + 1 + task * kRowsPerTask;
          for (size_t n = first; n < std::min(to, first + kRowsPerTask); ++n) make_row(n);
        },
        threads);
  }
  core::profile::record("walker::expand_projection.ran", 0);
  return made;
}

// Many sources and a tested target whose passing nodes are far fewer: the
// relationships are read from the targets' end, in the other direction's
// table, and the rows put back in the operators' order (sources ascending,
// then partners ascending, as the expansion lists them). Nothing when that
// read does not serve.
//
// `listed`: the sources, ascending; null for every node of the source label
// (untested sources), then found among the partners read.
std::optional<ProjectedResult> rows_from_targets(Walker& w, const Shape& shape,
                                                 const std::vector<core::NodeId>* listed,
                                                 std::optional<std::string_view> source_label,
                                                 std::optional<std::string_view> target_label) {
  const plan::Expand& op = *shape.expand;
  if (shape.target_tests.empty() || !op.types || op.types->size() != 1 || op.direction == plan::Direction::kBoth) {
    return std::nullopt;
  }
  const storage::Snapshot& snapshot = w.snapshot();
  std::optional<uint64_t> source_count;
  if (listed != nullptr) source_count = listed->size();
  else source_count = storage::label_node_estimate(snapshot, source_label);
  if (!source_count || *source_count < kSourcesToTurn) return std::nullopt;
  if (listed != nullptr) {
    for (size_t i = 1; i < listed->size(); ++i) {
      if (!((*listed)[i - 1] < (*listed)[i])) return std::nullopt;
    }
  }
  auto failed = [](ExecError error) {
    return std::optional<ProjectedResult>(ProjectedResult(core::Err(std::move(error))));
  };
  auto scanned = storage::scan_label_projected(snapshot, target_label, {}, nullptr, shape.target_tests);
  if (!scanned.ok()) return failed(from_storage(scanned.error()));
  const std::vector<core::NodeId>& passing = scanned.value().ids;
  if (passing.size() * kTurnedShare > *source_count) return std::nullopt;
  const auto back =
      op.direction == plan::Direction::kOutgoing ? storage::EdgeDirection::kIn : storage::EdgeDirection::kOut;
  auto read = storage::ranged_partners_of_batch(snapshot, op.types->front(), back, passing);
  if (!read.ok()) return failed(from_storage(read.error()));
  if (!read.value()) return std::nullopt;
  const storage::BatchPartners& batch = *read.value();
  if (auto stop = deadline_error()) return failed(std::move(*stop));
  // Untested sources: the partners storage holds under the source label.
  // When the rows read the sources' values, that read tells which are
  // held (one read, not a test and then a read); else they are found among
  // the label's scan when they are a good part of it, or tested by id.
  std::vector<core::NodeId> held;
  std::optional<storage::PartnerProperties> sources_read;
  if (listed == nullptr) {
    held = storage::sorted_unique_ids(batch.partners);
    if (!shape.source_names.empty()) {
      auto read_sources =
          storage::fetch_partner_properties(snapshot, source_label, held, shape.source_names, &w.typed_columns());
      if (!read_sources.ok()) return failed(from_storage(read_sources.error()));
      sources_read = std::move(read_sources).value();
    } else {
      size_t kept = 0;
      if (held.size() * kScannedShare >= *source_count) {
        auto labelled = storage::scan_label_projected(snapshot, source_label, {});
        if (!labelled.ok()) return failed(from_storage(labelled.error()));
        const std::vector<core::NodeId>& ids = labelled.value().ids;  // ascending, as `held`
        size_t at = 0;
        for (size_t k = 0; k < held.size(); ++k) {
          while (at < ids.size() && ids[at] < held[k]) ++at;
          if (at < ids.size() && ids[at] == held[k]) held[kept++] = held[k];
        }
      } else {
        auto present = storage::partners_present(snapshot, held, source_label);
        if (!present.ok()) return failed(from_storage(present.error()));
        for (size_t k = 0; k < held.size(); ++k) {
          if (present.value()[k]) held[kept++] = held[k];
        }
      }
      held.resize(kept);
    }
  }
  const std::vector<core::NodeId>& sources = listed != nullptr ? *listed : held;

  // (place among the sources, place among the passing targets) of each
  // relationship between them, in the operators' order.
  HeldMemory listed_rows("Expand");
  if (auto refused = listed_rows.hold(batch.partners.size() * 2 * sizeof(std::pair<uint32_t, uint32_t>))) {
    return failed(std::move(*refused));
  }
  std::vector<std::pair<uint32_t, uint32_t>> found;
  for (size_t j = 0; j < passing.size(); ++j) {
    for (const core::NodeId& source : batch.partners_of(j)) {
      auto at = std::lower_bound(sources.begin(), sources.end(), source);
      if (at == sources.end() || *at != source) continue;
      const auto i = static_cast<uint32_t>(at - sources.begin());
      if (sources_read && sources_read->held[i] == 0) continue;
      found.emplace_back(i, static_cast<uint32_t>(j));
    }
  }
  std::sort(found.begin(), found.end());
  // Renumbered among the nodes that are in some row.
  constexpr uint32_t kNone = UINT32_MAX;
  std::vector<uint32_t> end_place(passing.size(), kNone);
  for (const auto& [i, j] : found) end_place[j] = 0;
  std::vector<core::NodeId> ending;
  for (size_t j = 0; j < passing.size(); ++j) {
    if (end_place[j] == kNone) continue;
    end_place[j] = static_cast<uint32_t>(ending.size());
    ending.push_back(passing[j]);
  }
  std::vector<core::NodeId> row_sources;
  std::vector<std::pair<uint32_t, uint32_t>> pairs;
  pairs.reserve(found.size());
  for (const auto& [i, j] : found) {
    if (sources_read) {
      // The sources' values are read already, at their places in `sources`.
      pairs.emplace_back(i, end_place[j]);
      continue;
    }
    if (row_sources.empty() || row_sources.back() != sources[i]) row_sources.push_back(sources[i]);
    pairs.emplace_back(static_cast<uint32_t>(row_sources.size() - 1), end_place[j]);
  }
  release(found);
  release(held);
  auto made = rows_of(w, shape, pairs, std::move(row_sources), std::move(ending), source_label, target_label,
                      sources_read ? &*sources_read : nullptr);
  return std::optional<ProjectedResult>(std::move(made));
}

// The rows of `shape`'s projection, none when the operators must make them.
std::optional<ProjectedResult> projected(Walker& w, const Shape& shape) {
  if (!expand_streams(w, *shape.expand)) return std::nullopt;
  const plan::Expand& op = *shape.expand;
  core::profile::ProfileSpan span("walker::expand_projection");
  auto failed = [](ExecError error) {
    return std::optional<ProjectedResult>(ProjectedResult(core::Err(std::move(error))));
  };
  if (auto stop = deadline_error()) return failed(std::move(*stop));
  const storage::Snapshot& snapshot = w.snapshot();
  std::optional<std::string_view> source_label;
  if (shape.scan->label) source_label = *shape.scan->label;
  std::optional<std::string_view> target_label;
  if (!op.target_labels.empty()) target_label = op.target_labels.front();

  // Untested sources of a label whose size the tables tell are not listed
  // for a read from the targets' end.
  const bool turn_unlisted = shape.source_tests.empty() && storage::label_node_estimate(snapshot, source_label);
  if (turn_unlisted) {
    if (auto turned = rows_from_targets(w, shape, nullptr, source_label, target_label)) return turned;
  }
  // The sources that pass their tests, by id alone.
  std::vector<core::NodeId> sources;
  {
    auto scanned = storage::scan_label_projected(snapshot, source_label, {}, nullptr, shape.source_tests);
    if (!scanned.ok()) return failed(from_storage(scanned.error()));
    sources = std::move(scanned.value().ids);
  }
  if (!turn_unlisted) {
    if (auto turned = rows_from_targets(w, shape, &sources, source_label, target_label)) return turned;
  }
  auto listed = expansion_partners(w, op, sources);
  if (!listed) return std::nullopt;
  if (!listed->ok()) return failed(std::move(*listed).error());
  ExpansionPartners partners = std::move(*listed).value();
  if (auto stop = deadline_error()) return failed(std::move(*stop));

  // The partners met, ascending, each tested once: held under the target's
  // label, and passing every test of the target.
  constexpr uint32_t kNone = UINT32_MAX;
  std::vector<uint32_t> ended(partners.distinct.size(), 0);  // 1 when met, then: 1 + its place among `ending`
  for (uint32_t p : partners.partner) ended[p] = 1;
  std::vector<core::NodeId> met;
  std::vector<uint32_t> met_number;
  for (uint32_t r = 0; r < ended.size(); ++r) {
    if (ended[r] == 0) continue;
    met.push_back(partners.distinct[r]);
    met_number.push_back(r);
  }
  std::vector<core::NodeId> ending;
  auto end_at = [&](size_t k, bool passes) {
    ended[met_number[k]] = passes ? static_cast<uint32_t>(ending.size()) + 1 : 0;
    if (passes) ending.push_back(met[k]);
  };
  const std::optional<uint64_t> target_nodes = storage::label_node_estimate(snapshot, target_label);
  const bool by_scan = target_nodes && *target_nodes > 0 && met.size() * kScannedShare >= *target_nodes;
  if (by_scan) {
    // A good part of the label: its scan tests its columns a table at a
    // time, and the partners are found among the nodes that pass (both
    // ascending).
    auto scanned = storage::scan_label_projected(snapshot, target_label, {}, nullptr, shape.target_tests);
    if (!scanned.ok()) return failed(from_storage(scanned.error()));
    const std::vector<core::NodeId>& passing = scanned.value().ids;
    size_t at = 0;
    for (size_t k = 0; k < met.size(); ++k) {
      while (at < passing.size() && passing[at] < met[k]) ++at;
      end_at(k, at < passing.size() && passing[at] == met[k]);
    }
  }
  // Else tested a slice at a time, so that the values read for the tests
  // (a value each, even from a flat array) are held for one slice only.
  std::vector<std::string> tested_names;
  std::vector<size_t> tested_column;
  for (const ColumnTest& test : shape.target_tests) tested_column.push_back(column_of(tested_names, test.property()));
  for (size_t from = 0; from < met.size() && !by_scan; from += kTestedAtOnce) {
    if (auto stop = deadline_error()) return failed(std::move(*stop));
    const std::span<const core::NodeId> slice(met.data() + from, std::min(kTestedAtOnce, met.size() - from));
    auto tested = storage::fetch_partner_properties(snapshot, target_label, slice, tested_names, &w.typed_columns());
    if (!tested.ok()) return failed(from_storage(tested.error()));
    for (size_t k = 0; k < slice.size(); ++k) {
      bool passes = tested->held[k] != 0;
      for (size_t t = 0; t < shape.target_tests.size() && passes; ++t) {
        passes = storage::column_test_matches(shape.target_tests[t], tested->value(tested_column[t], k));
      }
      end_at(from + k, passes);
    }
  }
  release(met);
  release(met_number);
  if (auto stop = deadline_error()) return failed(std::move(*stop));

  // The rows as (source, ending partner) pairs, in the operators' order;
  // and the sources that are in some row.
  std::vector<std::pair<uint32_t, uint32_t>> pairs;
  std::vector<uint32_t> source_place(sources.size(), kNone);
  std::vector<core::NodeId> row_sources;
  // What the rows' numbers hold besides the expansion's lists, charged as
  // they grow.
  HeldMemory listed_rows("Expand");
  for (size_t i = 0; i < sources.size(); ++i) {
    if ((i & 65535) == 0) {
      if (auto stop = deadline_error()) return failed(std::move(*stop));
      const uint64_t bytes = pairs.capacity() * sizeof(pairs[0]) + row_sources.capacity() * sizeof(core::NodeId);
      if (auto refused = listed_rows.hold(bytes)) return failed(std::move(*refused));
    }
    for (uint64_t p = partners.starts[i]; p < partners.starts[i + 1]; ++p) {
      const uint32_t end = ended[partners.partner[p]];
      if (end == 0) continue;
      if (source_place[i] == kNone) {
        source_place[i] = static_cast<uint32_t>(row_sources.size());
        row_sources.push_back(sources[i]);
      }
      pairs.emplace_back(source_place[i], end - 1);
    }
  }
  partners = {};
  release(ended);
  release(sources);
  release(source_place);

  return rows_of(w, shape, pairs, std::move(row_sources), std::move(ending), source_label, target_label);
}

std::optional<Shape> answered_shape(const Walker& w, const plan::LogicalPlan& top) {
  if (current_row_cap()) return std::nullopt;
  return shape_of(w, top);
}

}  // namespace

bool expand_projection_fits(const plan::LogicalPlan& top) {
  const auto* project = top.as<plan::Project>();
  if (project == nullptr || project->distinct || !project->columns_only) return false;
  std::vector<const plan::Filter*> filters;
  const plan::Expand* expand = under_filters(*project->input, filters).as<plan::Expand>();
  if (expand == nullptr) return false;
  const plan::Expand& op = *expand;
  if (op.range || op.optional || op.target_bound || op.shortest != plan::ShortestMode::kNone || op.path_variable ||
      !op.rel_properties.empty() || !op.target_properties.empty() || op.target_labels.size() > 1 ||
      op.target == op.source) {
    return false;
  }
  std::vector<const plan::Filter*> scan_filters;
  const auto* scan = under_filters(*op.input, scan_filters).as<plan::NodeScan>();
  if (scan == nullptr || scan->variable != op.source) return false;
  // Sources sought by equal values are few and may be found through an
  // index: the operators' path seeks them (as shape_of decides).
  for (const storage::PropertyPredicate& predicate : scan->predicates) {
    if (predicate.op == storage::PropertyPredicate::Op::kIn || predicate.op == storage::PropertyPredicate::Op::kEq) {
      return false;
    }
  }
  auto source_test = [&](const Expr& part) {
    std::optional<ColumnTestShape> shape = column_test_shape(part, op.source);
    return shape && *shape == ColumnTestShape::kOther;
  };
  for (const plan::Filter* filter : scan_filters) {
    std::vector<const Expr*> parts;
    conjuncts(filter->predicate, parts);
    for (const Expr* part : parts) {
      if (!source_test(*part)) return false;
    }
  }
  for (const plan::Filter* filter : filters) {
    std::vector<const Expr*> parts;
    conjuncts(filter->predicate, parts);
    for (const Expr* part : parts) {
      if (column_test_shape(*part, op.source)) {
        if (!source_test(*part)) return false;
      } else if (!column_test_shape(*part, op.target)) {
        return false;
      }
    }
  }
  for (const plan::ProjectItem& item : project->items) {
    if (!plain_property(item.expression, op.source) && !plain_property(item.expression, op.target)) return false;
  }
  return true;
}

std::optional<RowsResult> expand_projection(Walker& w, const plan::LogicalPlan& top) {
  std::optional<Shape> shape = answered_shape(w, top);
  if (!shape) return std::nullopt;
  std::optional<ProjectedResult> made = projected(w, *shape);
  if (!made) return std::nullopt;
  if (!made->ok()) return RowsResult(core::Err(std::move(*made).error()));
  return RowsResult(std::move(made->value().rows));
}

std::optional<CellsResult> expand_projection_cells(Walker& w, const plan::LogicalPlan& top) {
  std::optional<Shape> shape = answered_shape(w, top);
  if (!shape) return std::nullopt;
  // A name given to two columns binds the later value in a row: left to
  // the rows, which show it so.
  for (size_t i = 0; i < shape->items.size(); ++i) {
    for (size_t k = 0; k < i; ++k) {
      if (*shape->items[k].alias == *shape->items[i].alias) return std::nullopt;
    }
  }
  shape->as_cells = true;
  std::optional<ProjectedResult> made = projected(w, *shape);
  if (!made) return std::nullopt;
  if (!made->ok()) return CellsResult(core::Err(std::move(*made).error()));
  ResultCells out;
  out.rows = made->value().count;
  out.cells = std::move(made->value().cells);
  out.packed = std::move(made->value().packed);
  return CellsResult(std::move(out));
}

}  // namespace velkor::query::walker
