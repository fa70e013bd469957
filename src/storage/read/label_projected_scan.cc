#include "storage/read/label_projected_scan.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <map>
#include <span>
#include <optional>
#include <string_view>
#include <utility>

#include "core/profile.h"
#include "core/switches.h"
#include "storage/read/kept_label_scans.h"
#include "storage/read/label_count_stats.h"
#include "storage/read/label_nodes_in_place.h"
#include "storage/read/node_scan_columns.h"
#include "storage/read/memory_versions.h"
#include "storage/read/node_versions.h"
#include "storage/read/read_deadline.h"
#include "storage/read/snapshot.h"
#include "storage/read/text_test_walk.h"
#include "storage/read/typed_scan_columns.h"
#include "storage/sst/table_validation.h"

namespace velkor::storage {
namespace {

using Version = PlacedVersion;
constexpr uint32_t kDead = kDeadVersion;
constexpr uint32_t kMemory = kMemoryVersion;

// Passing rows under 1/kLateIdShare of a table have their ids read from
// the side-car's id chunks, as many as hold them; more read the table's
// id column, which a later scan then finds cached.
constexpr size_t kLateIdShare = 8;
// Scans of one table and asked properties that may read their values late.
constexpr uint32_t kLateValueScans = 1;

// How many winners an overlaid scan takes between two reads of the clock.
constexpr size_t kDeadlineEvery = 256;

// Whether `passing` of `rows` rows are few enough to read their ids late:
// the share rule, unless VELKOR_LATE_IDS says "always" or "never".
bool late_ids_few_enough(size_t passing, size_t rows) {
  if (const char* raw = std::getenv("VELKOR_LATE_IDS")) {
    const std::string_view forced(raw);
    if (forced == "always") return true;
    if (forced == "never") return false;
  }
  return passing * kLateIdShare < rows;
}

// VELKOR_LATE_IDS=always: every scan that may read late does.
bool late_forced() {
  const char* raw = std::getenv("VELKOR_LATE_IDS");
  return raw != nullptr && std::string_view(raw) == "always";
}

// The first place at or after `from` whose id is not less than `id`, in
// ascending `ids`: galloping from `from`, so ascending searches a few rows
// apart (a memtable's winners among a large table's rows) each touch a
// few neighbouring ids rather than a whole binary search's.
size_t gallop_to(std::span<const core::NodeId> ids, size_t from, const core::NodeId& id) {
  size_t step = 1;
  size_t low = from;
  size_t high = from;
  while (high < ids.size() && ids[high] < id) {
    low = high + 1;
    high += step;
    step *= 2;
  }
  high = std::min(high, ids.size());
  return static_cast<size_t>(std::lower_bound(ids.begin() + static_cast<std::ptrdiff_t>(low),
                                              ids.begin() + static_cast<std::ptrdiff_t>(high), id) -
                             ids.begin());
}

struct Table {
  size_t position = 0;  // in the snapshot's tables
  std::shared_ptr<const NodeTableRows> rows;
  std::vector<std::shared_ptr<const NodeTableColumn>> columns;  // as the asked properties
  std::string scope;
  // The label set of every row, when the rows list one label list alike.
  std::optional<uint32_t> uniform_set;
  std::map<std::vector<uint32_t>, uint32_t> sets;  // by label id list, otherwise
  // The last row's label id list and set: neighbouring rows mostly share
  // one, and the lookup above would build a key per row.
  std::vector<uint32_t> last_ids;
  std::optional<uint32_t> last_set;
  // With tests: 1 for each row that is no tombstone and passes them all.
  ScanVector<uint8_t> pass;
  // Rows read without ids: the rows that pass (ascending) and their ids,
  // strictly ascending, from the side-car; and per asked property, its
  // values at those rows (null: none).
  bool late = false;
  std::vector<uint32_t> late_rows;
  std::vector<core::NodeId> late_ids;
  std::vector<std::vector<const core::PropertyValue*>> late_values;
};

// Whether the asked properties of few passing rows may be read at those
// rows alone (VELKOR_LATE_VALUES, default on; "0" reads their columns
// whole, as a scan without tests does).
bool late_values_allowed() { return core::switch_on("VELKOR_LATE_VALUES"); }

class ProjectedScan {
 public:
  ProjectedScan(const Snapshot& snapshot, std::optional<std::string_view> label, std::span<const std::string> properties,
                const ProjectedKeep* keep, std::span<const ColumnTest> tests, bool count_only = false,
                bool late_ids = false)
      : snapshot_(snapshot), label_(label), properties_(properties), dictionary_(snapshot.label_dict().names()),
        keep_(keep), tests_(tests), count_only_(count_only),
        late_ids_(late_ids && !count_only && !tests.empty() && keep == nullptr &&
                  (properties.empty() || late_values_allowed())) {
    out_.values.resize(properties.size());
    row_values_.resize(properties.size());
  }

  size_t counted() const { return counted_; }
  // About what the memory records the result points into hold beside the
  // shared decoded build: those decoded for this scan alone.
  uint64_t own_memory_bytes() const {
    if (memory_ == nullptr) return 0;
    size_t records = memory_->staged.size() + memory_->looked_up.size();
    for (const std::vector<NodeRecord>& part : memory_->projected) records += part.size();
    return records * (sizeof(NodeRecord) + 64 * (properties_.size() + 1));
  }
  // Whether the scan gave up on reading ids late, and must run without.
  bool late_refused() const { return late_refused_; }

  // The selection of the one node table's rows that run() would keep.
  StorageResult<std::optional<ScanVector<uint8_t>>> select() {
    using Out = std::optional<ScanVector<uint8_t>>;
    const std::vector<size_t> positions = snapshot_.all_node_sst_positions();
    if (!nodes_only_in_tables(snapshot_) || positions.size() != 1) return Out();
    const SstDescriptor& table = snapshot_.ssts()[positions.front()];
    if (std::optional<ScanVector<uint8_t>> tested = select_by_arrays_alone(table)) return Out(std::move(*tested));
    VELKOR_TRY(open_table(table, positions.front(), false));
    Table& t = tables_.front();
    const size_t n = t.rows->size();
    if (t.pass.empty()) {
      t.pass.resize(n);
      select_live_rows(t.rows->tombstones.data(), n, t.pass.data());
    }
    if (t.uniform_set) {
      if (carries_[*t.uniform_set] == 0) std::fill(t.pass.begin(), t.pass.end(), uint8_t{0});
      return Out(std::move(t.pass));
    }
    for (uint32_t row = 0; row < n; ++row) {
      if (t.pass[row] != 0 && carries_[label_set_of(t, row)] == 0) t.pass[row] = 0;
    }
    return Out(std::move(t.pass));
  }

  // Where every row is a live node of the label (as the label index counts
  // them) and each test has its flat array, the tests alone select: no
  // column of the table itself is read.
  std::optional<ScanVector<uint8_t>> select_by_arrays_alone(const SstDescriptor& table) {
    if (!label_ || !every_row_carries(snapshot_, table, std::vector<std::string>{std::string(*label_)})) {
      return std::nullopt;
    }
    std::vector<std::shared_ptr<const TypedScanArray>> arrays;
    for (const ColumnTest& test : tests_) {
      arrays.push_back(typed_scan_array(snapshot_, table, test.property()));
      if (!arrays.back() || arrays.back()->size() != table.row_count) return std::nullopt;
    }
    core::profile::record("storage::select_label_rows.arrays_alone", 0);
    ScanVector<uint8_t> pass(table.row_count);
    std::fill(pass.begin(), pass.end(), uint8_t{1});
    for (size_t i = 0; i < tests_.size(); ++i) {
      core::profile::record("storage::scan_label_projected.array_test", 0);
      and_test_over_array(tests_[i], *arrays[i], pass.data());
    }
    return pass;
  }

  StorageResult<ProjectedNodes> run() {
    if (!tests_.empty()) core::profile::record("storage::scan_label_projected.column_tests", 0);
    auto memory = std::make_shared<MemoryRecords>();
    // Memory records are read for the asked and tested properties, and
    // their labels where rows carry them.
    std::vector<std::string> read(properties_.begin(), properties_.end());
    for (const ColumnTest& test : tests_) {
      if (std::find(read.begin(), read.end(), test.property()) == read.end()) read.emplace_back(test.property());
    }
    VELKOR_TRY(place_memory_versions_projected(
        snapshot_, *memory, MemoryProjection{label_, read, !count_only_},
        [](const auto&) { return true; }, [&](const Version& version) { add(version); }));
    memory_ = memory.get();
    out_.holders.push_back(std::move(memory));
    const std::vector<size_t> positions = snapshot_.all_node_sst_positions();
    // With nothing in memory and tables whose key ranges do not overlap,
    // every row is the only version of its node: no merge is needed.
    std::vector<size_t> order;
    const bool tables_disjoint = node_key_ranges_disjoint(snapshot_.ssts(), positions, order);
    // Beyond a few versions (few_versions_beside) a count merges every
    // version by id: correcting the tables' own counts per memory id would
    // cost more.
    uint64_t largest = 0;
    for (size_t position : order) largest = std::max(largest, snapshot_.ssts()[position].row_count);
    if (count_only_ && tables_disjoint && !versions_.empty() && few_versions_beside(versions_.size(), largest)) {
      VELKOR_ASSIGN_OR_RETURN(bool corrected, corrected_count(order));
      if (corrected) return std::move(out_);
    }
    const bool disjoint = versions_.empty() && tables_disjoint;
    if (!disjoint) {
      VELKOR_ASSIGN_OR_RETURN(bool overlaid, overlaid_on_major(positions));
      if (overlaid) return std::move(out_);
    }
    late_ids_ = late_ids_ && disjoint;
    for (size_t position : disjoint ? order : positions) {
      const SstDescriptor& table = snapshot_.ssts()[position];
      // A count over rows that are each their node's only version needs
      // no ids (a cold table then reads none).
      VELKOR_TRY(in_node_table(table.path, open_table(table, position, !(disjoint && count_only_))));
    }
    const bool ascending =
        std::all_of(tables_.begin(), tables_.end(), [](const Table& t) { return t.late || t.rows->ascending; });
    const bool late = std::any_of(tables_.begin(), tables_.end(), [](const Table& t) { return t.late; });
    // Late ids serve only the path below, which takes every row as its
    // node's only version, in table order.
    if (late && !(disjoint && ascending)) return refuse_late();
    if (disjoint && (ascending || count_only_)) {
      for (Table& t : tables_) VELKOR_TRY(emit_every_row(t));
      // Each table's ids ascend; across tables they do when the tables'
      // key ranges are what their descriptors say.
      if (late && !ids_ascending(out_.ids)) return refuse_late();
      if (keep_ != nullptr || count_only_) out_.placements.clear();
      return std::move(out_);
    }
    for (uint32_t slot = 0; slot < tables_.size(); ++slot) {
      VELKOR_TRY(check_read_deadline());
      Table& t = tables_[slot];
      for (uint32_t row = 0; row < t.rows->size(); ++row) {
        const bool live = t.rows->tombstones[row] == 0 && carries_[label_set_of(t, row)] != 0;
        add(Version{t.rows->ids[row], t.rows->lsns[row], live ? slot : kDead, row});
      }
    }
    for_each_winner(
        versions_.size(), sorted_,
        [&](size_t i) { return std::pair<const core::NodeId&, uint64_t>(versions_[i].id, versions_[i].lsn); },
        [&](size_t i) { emit_winner(versions_[i]); });
    return std::move(out_);
  }

 private:
  // Every live row of a table whose rows are each their node's only
  // version, in table order.
  StorageResult<void> emit_every_row(Table& t) {
    VELKOR_TRY(check_read_deadline());
    const size_t n = t.rows->size();
    if (!t.pass.empty() && t.uniform_set) {
      // One label list: the selection alone says which rows are kept.
      if (carries_[*t.uniform_set] == 0) return {};
      out_.scanned += t.rows->live_rows;
      const uint8_t* pass = t.pass.data();
      if (count_only_) {
        counted_ += count_selected(pass, n);
        return {};
      }
      if (t.late) {
        for (size_t i = 0; i < t.late_rows.size(); ++i) {
          for (size_t p = 0; p < properties_.size(); ++p) row_values_[p] = t.late_values[p][i];
          emit(t.late_ids[i], *t.uniform_set);
          out_.placements.push_back({t.position, t.late_rows[i]});
        }
        return {};
      }
      for (uint32_t row = 0; row < n; ++row) {
        if (pass[row] != 0) emit_placed_row(t, row, *t.uniform_set);
      }
      return {};
    }
    for (uint32_t row = 0; row < n; ++row) {
      if (t.rows->tombstones[row] != 0) continue;
      const uint32_t set = label_set_of(t, row);
      if (carries_[set] == 0) continue;
      ++out_.scanned;
      if (!t.pass.empty() && t.pass[row] == 0) continue;
      if (count_only_) ++counted_;  // the rows may hold no ids
      else emit_placed_row(t, row, set);
    }
    return {};
  }

  // A count over tables whose key ranges do not overlap, with a few nodes
  // in memory: each memory id has at most one stored version, in the one
  // table whose range holds it. Every table is counted as if memory were
  // empty (only those holding a memory id are read with their ids); then
  // each memory id's stored row, found in its table's ids, is taken back
  // and its memory version counted instead (memory keeps an equal LSN, as
  // in the merge). False, with nothing counted, when a table holding a
  // memory id does not list its ids in ascending order.
  StorageResult<bool> corrected_count(const std::vector<size_t>& order) {
    const std::vector<SstDescriptor>& ssts = snapshot_.ssts();
    auto [winners, held] = winners_by_table(versions_, sorted_, ssts, order);
    for (size_t t = 0; t < order.size(); ++t) {
      const SstDescriptor& table = ssts[order[t]];
      const bool holds = held[t].first != held[t].second;
      VELKOR_TRY(in_node_table(table.path, open_table(table, order[t], holds)));
      if (holds && (!tables_.back().rows->with_ids || !tables_.back().rows->ascending)) {
        tables_.clear();
        return false;
      }
    }
    for (Table& t : tables_) VELKOR_TRY(emit_every_row(t));
    std::vector<uint8_t> stored_newer(winners.size(), 0);  // 1: the stored row outdates memory
    for (size_t t = 0; t < order.size(); ++t) {
      Table& table = tables_[t];
      const NodeTableRows& rows = *table.rows;
      size_t from = 0;
      for (size_t w = held[t].first; w < held[t].second; ++w) {
        const size_t at = from = gallop_to(rows.ids, from, winners[w].id);
        if (at == rows.ids.size() || !(rows.ids[at] == winners[w].id)) continue;
        const auto row = static_cast<uint32_t>(at);
        if (winners[w].lsn < rows.lsns[row]) {
          stored_newer[w] = 1;
          continue;
        }
        if (rows.tombstones[row] != 0 || carries_[label_set_of(table, row)] == 0) continue;
        --out_.scanned;
        if (table.pass.empty() || table.pass[row] != 0) --counted_;
      }
    }
    for (size_t w = 0; w < winners.size(); ++w) {
      if (stored_newer[w] == 0) emit_winner(winners[w]);
    }
    core::profile::record("storage::count_label_projected.corrected_by_memory", 0);
    return true;
  }

  // One table holding nearly every row (overlay_major_table), the other
  // tables' rows and memory's versions few beside it: the winners among
  // those few are found by id in that table's rows, which go through in
  // table order between them, each kept only where no winner outdates
  // it. A row emitted is its node's newest version, so rows keep their
  // placements unless a memory version is emitted. False, with the
  // versions as they were and nothing emitted, when the tables are not
  // so or the table's ids do not ascend.
  StorageResult<bool> overlaid_on_major(const std::vector<size_t>& positions) {
    const std::optional<size_t> major = overlay_major_table(snapshot_.ssts(), positions, versions_.size());
    if (!major) return false;
    const size_t memory_versions = versions_.size();
    const bool memory_sorted = sorted_;
    late_ids_ = false;
    for (size_t position : positions) {
      if (position == *major) continue;
      const SstDescriptor& table = snapshot_.ssts()[position];
      VELKOR_TRY(in_node_table(table.path, open_table(table, position, true)));
      const auto slot = static_cast<uint32_t>(tables_.size() - 1);
      Table& t = tables_.back();
      for (uint32_t row = 0; row < t.rows->size(); ++row) {
        const bool live = t.rows->tombstones[row] == 0 && carries_[label_set_of(t, row)] != 0;
        add(Version{t.rows->ids[row], t.rows->lsns[row], live ? slot : kDead, row});
      }
    }
    const SstDescriptor& big_table = snapshot_.ssts()[*major];
    VELKOR_TRY(in_node_table(big_table.path, open_table(big_table, *major, true)));
    if (!tables_.back().rows->with_ids || !tables_.back().rows->ascending) {
      tables_.clear();
      versions_.resize(memory_versions);
      sorted_ = memory_sorted;
      return false;
    }
    core::profile::record("storage::scan_label_projected.overlaid_on_major", 0);
    const std::vector<size_t> order{*major};
    auto [winners, held] = winners_by_table(versions_, sorted_, snapshot_.ssts(), order);
    Table& big = tables_.back();
    const NodeTableRows& rows = *big.rows;
    bool placed = true;
    auto emit_won = [&](const Version& winner) {
      if (winner.source == kMemory) placed = false;
      emit_winner(winner, /*place=*/true);
    };
    size_t w = 0;
    if (count_only_) {
      // The table counted whole, less the rows a winner outdates, plus
      // the winners.
      VELKOR_TRY(emit_every_row(big));
      size_t from = 0;
      for (; w < held[0].second; ++w) {
        const size_t at = from = gallop_to(rows.ids, from, winners[w].id);
        if (at != rows.ids.size() && rows.ids[at] == winners[w].id) {
          const auto row = static_cast<uint32_t>(at);
          if (winners[w].lsn < rows.lsns[row]) continue;
          if (rows.tombstones[row] == 0 && carries_[label_set_of(big, row)] != 0) {
            --out_.scanned;
            if (big.pass.empty() || big.pass[row] != 0) --counted_;
          }
        }
        emit_winner(winners[w]);
      }
      for (; w < winners.size(); ++w) emit_winner(winners[w]);
      out_.placements.clear();
      return true;
    }
    for (; w < held[0].first; ++w) emit_won(winners[w]);
    uint32_t next = 0;
    for (; w < held[0].second; ++w) {
      // The clock read now and then: a winner costs a few rows' emitting.
      if (w % kDeadlineEvery == 0) VELKOR_TRY(check_read_deadline());
      const auto row = static_cast<uint32_t>(gallop_to(rows.ids, next, winners[w].id));
      emit_rows(big, next, row);
      next = row;
      if (row != rows.ids.size() && rows.ids[row] == winners[w].id) {
        // Memory merges first: it keeps an equal LSN (another table's
        // never meets one, overlay_major_table).
        if (winners[w].lsn >= rows.lsns[row]) emit_won(winners[w]);
        else emit_rows(big, row, row + 1);
        ++next;
        continue;
      }
      emit_won(winners[w]);
    }
    emit_rows(big, next, static_cast<uint32_t>(rows.size()));
    for (; w < winners.size(); ++w) emit_won(winners[w]);
    if (!placed || keep_ != nullptr || count_only_) out_.placements.clear();
    return true;
  }

  // The live rows [from, to) of a table whose rows are their nodes' newest
  // versions, in table order.
  void emit_rows(Table& t, uint32_t from, uint32_t to) {
    for (uint32_t row = from; row < to; ++row) {
      if (t.rows->tombstones[row] != 0) continue;
      const uint32_t set = label_set_of(t, row);
      if (carries_[set] == 0) continue;
      ++out_.scanned;
      if (!t.pass.empty() && t.pass[row] == 0) continue;
      if (count_only_) ++counted_;
      else emit_placed_row(t, row, set);
    }
  }

  void add(const Version& version) {
    if (!versions_.empty() && !(versions_.back().id < version.id)) sorted_ = false;
    versions_.push_back(version);
  }

  StorageResult<ProjectedNodes> refuse_late() {
    late_refused_ = true;
    return ProjectedNodes{};
  }

  static bool ids_ascending(std::span<const core::NodeId> ids) {
    for (size_t k = 1; k < ids.size(); ++k) {
      if (!(ids[k - 1] < ids[k])) return false;
    }
    return true;
  }

  StorageResult<void> open_table(const SstDescriptor& table, size_t position, bool with_ids) {
    VELKOR_TRY(check_read_deadline());
    NodeTableSource source(snapshot_, table);
    // Ids (and asked values) that no cached rows hold may be read late,
    // for the rows that pass alone (read_late_ids); the asked columns are
    // then not read before the tests have run.
    const bool may_be_late = with_ids && late_ids_ && !node_table_scan_cached(snapshot_, table, properties_);
    const bool late = may_be_late && first_late_values(table);
    if (late) with_ids = false;
    // A tested property is read as a flat array where the side-car holds
    // one numeric kind, else as a coded column beside the asked ones.
    std::vector<std::string> names;
    if (!late) names.assign(properties_.begin(), properties_.end());
    std::vector<std::shared_ptr<const TypedScanArray>> arrays(tests_.size());
    for (size_t i = 0; i < tests_.size(); ++i) arrays[i] = typed_scan_array(snapshot_, table, tests_[i].property());
    // A text test of a property not read as a column: over the side-car's
    // chunks (text_test_walk.h), no coded column built for it.
    std::vector<std::optional<std::vector<uint8_t>>> walked(tests_.size());
    for (size_t i = 0; i < tests_.size(); ++i) {
      if (!arrays[i] && tests_[i].text && text_walks_ &&
          std::find(names.begin(), names.end(), tests_[i].property()) == names.end()) {
        walked[i] = text_test_walk(snapshot_, table, tests_[i]);
      }
    }
    auto coded_tests = [&](const NodeTableRows* rows) {
      for (size_t i = 0; i < tests_.size(); ++i) {
        if (arrays[i] && (rows == nullptr || arrays[i]->size() == rows->size())) continue;
        arrays[i] = nullptr;
        if (walked[i] && (rows == nullptr || walked[i]->empty() || walked[i]->size() == rows->size())) continue;
        walked[i].reset();
        if (std::find(names.begin(), names.end(), tests_[i].property()) == names.end()) {
          names.push_back(tests_[i].property());
        }
      }
    };
    coded_tests(nullptr);
    VELKOR_ASSIGN_OR_RETURN(NodeTableScan scan, node_table_scan(source, with_ids, names));
    if (may_be_late && !late) note_whole_read(table);
    const size_t before = names.size();
    coded_tests(scan.rows.get());
    if (names.size() != before) {
      // An array of another row count: its property is read coded after all.
      VELKOR_ASSIGN_OR_RETURN(scan, node_table_scan(source, with_ids, names));
    }
    Table t;
    t.position = position;
    t.scope = table.scope;
    t.rows = std::move(scan.rows);
    for (std::shared_ptr<const NodeTableColumn>& column : scan.columns) {
      if (column->codes.size() != t.rows->size()) {
        return core::Err(StorageError::invariant("node table column has " + std::to_string(column->codes.size()) +
                                                 " rows, expected " + std::to_string(t.rows->size())));
      }
    }
    if (!tests_.empty()) {
      const size_t n = t.rows->size();
      t.pass.resize(n);
      select_live_rows(t.rows->tombstones.data(), n, t.pass.data());
      for (size_t i = 0; i < tests_.size(); ++i) {
        if (arrays[i]) {
          core::profile::record("storage::scan_label_projected.array_test", 0);
          and_test_over_array(tests_[i], *arrays[i], t.pass.data());
          continue;
        }
        if (walked[i]) {
          core::profile::record("storage::scan_label_projected.walked_text_test", 0);
          const std::vector<uint8_t>& verdicts = *walked[i];
          if (verdicts.empty()) std::fill(t.pass.begin(), t.pass.end(), uint8_t{0});
          for (size_t r = 0; r < verdicts.size(); ++r) t.pass[r] &= verdicts[r];
          continue;
        }
        core::profile::record("storage::scan_label_projected.coded_test", 0);
        const size_t column = static_cast<size_t>(std::find(names.begin(), names.end(), tests_[i].property()) -
                                                  names.begin());
        and_test_over_codes(tests_[i], *scan.columns[column], t.pass.data());
      }
    }
    if (late) {
      VELKOR_TRY(read_late_ids(source, t, scan.columns));
    }
    if (!t.late) {
      for (size_t p = 0; p < properties_.size(); ++p) {
        out_.holders.push_back(scan.columns[p]);
        t.columns.push_back(std::move(scan.columns[p]));
      }
    }
    out_.holders.push_back(t.rows);
    if (t.rows->uniform_labels) t.uniform_set = intern_ids(t, t.rows->label_ids);
    tables_.push_back(std::move(t));
    return {};
  }

  // The ids of a table read without them: where few rows of one label list
  // pass, theirs alone from the side-car's id chunks (a cold scan then
  // reads no id column), and the asked properties' values at those rows
  // from the side-car's chunks that hold them (no whole column decoded for
  // a few rows); else, or where the side-car holds no ids, they do not
  // ascend or it gives no answer for a property, the table's id column
  // and the asked columns after all, into `columns` (as the asked
  // properties, first).
  StorageResult<void> read_late_ids(NodeTableSource& source, Table& t,
                                    std::vector<std::shared_ptr<const NodeTableColumn>>& columns) {
    const size_t n = t.rows->size();
    if (t.rows->uniform_labels && late_ids_few_enough(count_selected(t.pass.data(), n), n)) {
      std::vector<uint32_t> rows;
      for (uint32_t row = 0; row < n; ++row) {
        if (t.pass[row] != 0) rows.push_back(row);
      }
      std::optional<std::vector<core::NodeId>> ids = typed_scan_ids(snapshot_, source.table(), rows);
      if (ids && ids_ascending(*ids) && read_late_values(source.table(), t, rows)) {
        core::profile::record("storage::scan_label_projected.late_ids", 0);
        t.late = true;
        t.late_rows = std::move(rows);
        t.late_ids = std::move(*ids);
        return {};
      }
    }
    VELKOR_ASSIGN_OR_RETURN(NodeTableScan scan, node_table_scan(source, true, properties_));
    t.rows = std::move(scan.rows);
    columns = std::move(scan.columns);
    return {};
  }

  // Whether the asked properties of `table` may be read late: on the
  // first scan that asks them, so a statement run once decodes no whole
  // column for a few rows, while a later one builds the columns once for
  // the cache to keep; and again once the cache has not kept such a build
  // (columns larger than its share), which would otherwise be made anew by
  // every scan.
  bool first_late_values(const SstDescriptor& table) const {
    SstCache* cache = snapshot_.sst_cache().get();
    if (properties_.empty() || cache == nullptr || late_forced()) return true;
    const std::string key = late_values_key(table);
    if (cache->unkept_scan_columns.get(key)) return true;
    return cache->first_lookup(key, kLateValueScans);
  }

  std::string late_values_key(const SstDescriptor& table) const {
    std::string key = table.path + "#late-values";
    for (const std::string& name : properties_) key.append("\n").append(name);
    return key;
  }

  // After a whole read of the asked columns that late reads could have
  // served: notes whether the cache kept it.
  void note_whole_read(const SstDescriptor& table) const {
    SstCache* cache = snapshot_.sst_cache().get();
    if (cache == nullptr || properties_.empty() || node_table_scan_cached(snapshot_, table, properties_)) return;
    core::profile::record("storage::scan_label_projected.unkept_columns", 0);
    cache->unkept_scan_columns.insert(late_values_key(table), std::make_shared<const bool>(true));
  }

  // The asked properties' values at `rows` of `table` into t.late_values,
  // held by the result; false where the side-car gives no answer for one.
  bool read_late_values(const SstDescriptor& table, Table& t, std::span<const uint32_t> rows) {
    t.late_values.assign(properties_.size(), {});
    if (properties_.empty() || rows.empty()) return true;
    TypedValuesAt read = typed_row_values(snapshot_, table, properties_, rows);
    auto held = std::make_shared<std::vector<std::vector<core::PropertyValue>>>(properties_.size());
    for (size_t p = 0; p < properties_.size(); ++p) {
      if (p >= read.size() || !read[p] || read[p]->size() != rows.size()) return false;
    }
    for (size_t p = 0; p < properties_.size(); ++p) {
      std::vector<core::PropertyValue>& values = (*held)[p];
      values.reserve(rows.size());
      for (std::optional<core::PropertyValue>& value : *read[p]) {
        values.push_back(value ? std::move(*value) : core::PropertyValue());
      }
      t.late_values[p].reserve(rows.size());
      // A stored Null comes as no value, as in memory.
      for (const core::PropertyValue& value : values) t.late_values[p].push_back(value.is_null() ? nullptr : &value);
    }
    out_.holders.push_back(std::move(held));
    core::profile::record("storage::scan_label_projected.late_values", 0);
    return true;
  }

  // The label set of a row that is no tombstone, read as a table row's
  // labels are decoded: the dictionary names of its label ids, or the
  // table's own label when none is known.
  uint32_t label_set_of(Table& t, uint32_t row) {
    if (t.uniform_set) return *t.uniform_set;
    std::span<const uint32_t> ids = t.rows->labels_of(row);
    if (t.last_set && std::equal(ids.begin(), ids.end(), t.last_ids.begin(), t.last_ids.end())) return *t.last_set;
    t.last_ids.assign(ids.begin(), ids.end());
    auto found = t.sets.find(t.last_ids);
    const uint32_t set = found != t.sets.end() ? found->second : intern_ids(t, ids);
    if (found == t.sets.end()) t.sets.emplace(t.last_ids, set);
    t.last_set = set;
    return set;
  }

  uint32_t intern_ids(const Table& t, std::span<const uint32_t> ids) {
    std::vector<std::string> names;
    for (uint32_t id : ids) {
      if (id < dictionary_.size()) names.push_back(dictionary_[id]);
    }
    if (names.empty() && !t.scope.empty()) names.push_back(t.scope);
    return intern(std::move(names));
  }

  uint32_t intern(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    auto [it, inserted] = set_index_.try_emplace(names, static_cast<uint32_t>(out_.label_sets.size()));
    if (inserted) {
      carries_.push_back(!label_ || std::binary_search(names.begin(), names.end(), *label_) ? 1 : 0);
      out_.label_sets.push_back(std::move(names));
    }
    return it->second;
  }

  // A table row that is its node's only version.
  void emit_placed_row(const Table& t, uint32_t row, uint32_t set) {
    emit_table_row(t, row, set);
    out_.placements.push_back({t.position, row});
  }

  void emit_table_row(const Table& t, uint32_t row, uint32_t set) {
    for (size_t p = 0; p < properties_.size(); ++p) {
      const NodeTableColumn& column = *t.columns[p];
      const uint32_t code = column.codes[row];
      // A stored Null may come as a value of the column: none, as in memory.
      const core::PropertyValue* value = code == 0 ? nullptr : &column.values[code - 1];
      row_values_[p] = value != nullptr && value->is_null() ? nullptr : value;
    }
    emit(t.rows->ids[row], set);
  }

  // Appends the node whose values row_values_ holds, unless keep_ refuses it.
  void emit(const core::NodeId& id, uint32_t set) {
    if (keep_ != nullptr && !(*keep_)(row_values_)) return;
    if (count_only_) {
      ++counted_;
      return;
    }
    out_.ids.push_back(id);
    out_.label_set.push_back(set);
    for (size_t p = 0; p < properties_.size(); ++p) out_.values[p].push_back(row_values_[p]);
  }

  // `place`: a table row emitted is placed (its node's newest version).
  void emit_winner(const Version& winner, bool place = false) {
    if (winner.source == kDead) return;
    ++out_.scanned;
    if (winner.source != kMemory) {
      Table& t = tables_[winner.source];
      if (!t.pass.empty() && t.pass[winner.index] == 0) return;
      if (place && !count_only_) emit_placed_row(t, winner.index, label_set_of(t, winner.index));
      else emit_table_row(t, winner.index, label_set_of(t, winner.index));
      return;
    }
    const MemoryRecords& memory = *memory_;
    for (const ColumnTest& test : tests_) {
      if (!column_test_matches(test, memory.value(winner.index, test.property()))) return;
    }
    for (size_t p = 0; p < properties_.size(); ++p) {
      const core::PropertyValue* value = memory.value(winner.index, properties_[p]);
      row_values_[p] = value == nullptr || value->is_null() ? nullptr : value;
    }
    // A count keeps no label sets.
    emit(winner.id, count_only_ ? 0 : memory_label_set(memory.labels(winner.index)));
  }

  // A memory record's label set: most records carry the labels the one
  // before did, which are then neither copied nor looked up again.
  uint32_t memory_label_set(const std::set<std::string>& labels) {
    if (last_memory_set_ && std::equal(labels.begin(), labels.end(), last_memory_labels_.begin(),
                                       last_memory_labels_.end())) {
      return *last_memory_set_;
    }
    last_memory_labels_.assign(labels.begin(), labels.end());
    last_memory_set_ = intern(last_memory_labels_);
    return *last_memory_set_;
  }

  const Snapshot& snapshot_;
  std::optional<std::string_view> label_;  // none: every live node
  std::span<const std::string> properties_;
  // Text tests over the side-car's chunks (VELKOR_TEXT_TEST_WALKS, default
  // on; "0" tests a coded column of the property).
  const bool text_walks_ = core::switch_on("VELKOR_TEXT_TEST_WALKS");
  const std::vector<std::string>& dictionary_;
  const MemoryRecords* memory_ = nullptr;
  std::vector<Table> tables_;
  std::vector<Version> versions_;
  bool sorted_ = true;  // ids strictly ascending in merge order
  std::map<std::vector<std::string>, uint32_t, std::less<>> set_index_;
  std::vector<uint8_t> carries_;  // per label set, 1 when it holds the label
  const ProjectedKeep* keep_;     // null: every node
  std::span<const ColumnTest> tests_;
  bool count_only_;     // the nodes kept are only counted, into counted_
  bool late_ids_;       // ids may be read for the passing rows alone
  bool late_refused_ = false;
  size_t counted_ = 0;
  std::vector<const core::PropertyValue*> row_values_;  // the node being emitted
  std::vector<std::string> last_memory_labels_;  // memory_label_set's last record's labels
  std::optional<uint32_t> last_memory_set_;
  ProjectedNodes out_;
};

}  // namespace

StorageResult<ProjectedNodes> scan_label_projected(const Snapshot& snapshot, std::optional<std::string_view> label,
                                                   std::span<const std::string> properties,
                                                   const ProjectedKeep* keep, std::span<const ColumnTest> tests) {
  std::optional<AdjacencyKey> kept;
  if (keep == nullptr && tests.empty()) kept = kept_scan_key(snapshot, label, properties);
  if (kept) {
    if (std::optional<ProjectedNodes> found = find_kept_scan(snapshot, *kept)) return std::move(*found);
  }
  ProjectedScan scan(snapshot, label, properties, keep, tests, false, /*late_ids=*/true);
  VELKOR_ASSIGN_OR_RETURN(ProjectedNodes nodes, scan.run());
  if (!scan.late_refused()) {
    if (kept) keep_scan(snapshot, *kept, nodes, scan.own_memory_bytes());
    return nodes;
  }
  ProjectedScan again(snapshot, label, properties, keep, tests);
  VELKOR_ASSIGN_OR_RETURN(nodes, again.run());
  if (kept) keep_scan(snapshot, *kept, nodes, again.own_memory_bytes());
  return nodes;
}

StorageResult<std::optional<ScanVector<uint8_t>>> select_label_rows(const Snapshot& snapshot,
                                                                    std::optional<std::string_view> label,
                                                                    std::span<const ColumnTest> tests) {
  return ProjectedScan(snapshot, label, {}, nullptr, tests).select();
}

StorageResult<ProjectedCount> count_label_projected(const Snapshot& snapshot, std::optional<std::string_view> label,
                                                    std::span<const ColumnTest> tests) {
  ProjectedScan scan(snapshot, label, {}, nullptr, tests, true);
  VELKOR_ASSIGN_OR_RETURN(ProjectedNodes nodes, scan.run());
  return ProjectedCount{nodes.scanned, scan.counted()};
}

}  // namespace velkor::storage
