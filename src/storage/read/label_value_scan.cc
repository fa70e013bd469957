#include "storage/read/label_value_scan.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "storage/read/label_count_stats.h"
#include "storage/read/node_scan_columns.h"
#include "core/profile.h"
#include "storage/read/memory_versions.h"
#include "storage/read/node_versions.h"
#include "storage/read/read_deadline.h"
#include "storage/read/snapshot.h"
#include "storage/read/stored_versions.h"
#include "storage/read/typed_scan_columns.h"
#include "storage/sst/table_validation.h"

namespace velkor::storage {
namespace {

using Version = PlacedVersion;
constexpr uint32_t kDead = kDeadVersion;
constexpr uint32_t kMemory = kMemoryVersion;

// Beyond this many ids of one table, a count finds their rows in the
// table's id column (read once, then kept) rather than by point reads,
// each of which decodes a page.
constexpr size_t kMaxPointReads = 32;

// One node table's scan columns: the rows, the columns of `names`, and per
// predicate whether each code of its column passes.
struct Table {
  std::shared_ptr<const NodeTableRows> rows;
  std::vector<std::shared_ptr<const NodeTableColumn>> columns;
  std::vector<std::vector<uint8_t>> passes;  // per predicate, per code
  std::string scope;
  int labelled = -1;  // 1: every row carries the label, 0: none does, -1: row by row
  std::vector<uint32_t> code_bases;  // per asked column: where its values start in the result's dictionary
  std::vector<std::shared_ptr<const TypedScanArray>> arrays;  // per asked property read as an array, else null
  size_t position = 0;  // in the snapshot's ssts()
};

class ValueScan {
 public:
  ValueScan(const Snapshot& snapshot, std::string_view label, std::span<const std::string> properties,
            std::span<const PropertyPredicate> predicates, bool with_ids, bool weighted = false,
            std::span<const uint8_t> as_arrays = {}, bool places = false)
      : snapshot_(snapshot),
        places_(places && !with_ids && !weighted),
        as_arrays_(as_arrays),
        label_(label),
        properties_(properties),
        predicates_(predicates),
        with_ids_(with_ids),
        weighted_(weighted && properties.size() == 1 && !with_ids) {
    out_.codes.resize(properties.size());
    out_.dictionaries.assign(properties.size(), std::vector<const core::PropertyValue*>{nullptr});
    out_.arrays.resize(properties.size());
    names_.assign(properties.begin(), properties.end());
    for (const PropertyPredicate& p : predicates) {
      if (std::find(names_.begin(), names_.end(), p.property) == names_.end()) names_.push_back(p.property);
    }
    for (const PropertyPredicate& p : predicates) {
      predicate_slots_.push_back(
          static_cast<size_t>(std::find(names_.begin(), names_.end(), p.property) - names_.begin()));
    }
    const std::vector<std::string>& dictionary = snapshot.label_dict().names();
    is_label_.resize(dictionary.size());
    for (size_t i = 0; i < dictionary.size(); ++i) is_label_[i] = dictionary[i] == label ? 1 : 0;
  }

  StorageResult<LabelValues> run() {
    StorageResult<LabelValues> out = run_body();
    if (out.ok()) {
      for (std::optional<LabelValues::Array>& array : out.value().arrays) {
        if (!array) continue;
        if (array->whole) {
          const auto& whole = *std::static_pointer_cast<const TypedScanArray>(array->whole);
          array->words = std::span(whole.words.data(), whole.words.size());
          array->present = std::span(whole.present.data(), whole.present.size());
        } else {
          array->words = array->own_words;
          array->present = array->own_present;
        }
      }
    }
    return out;
  }

 private:
  StorageResult<LabelValues> run_body() {
    auto memory = std::make_shared<MemoryRecords>();
    // Memory records are read only for the label and the asked properties.
    VELKOR_TRY(place_memory_versions_projected(
        snapshot_, *memory, MemoryProjection{label_, names_, false},
        [&](const auto& value_of) {
          return std::all_of(predicates_.begin(), predicates_.end(),
                             [&](const PropertyPredicate& p) { return predicate_matches(p, value_of(p.property)); });
        },
        [&](const Version& version) { add(version); }));
    memory_ = memory.get();
    memory_holder_ = memory;
    out_.holders.push_back(std::move(memory));
    const std::vector<size_t> positions = snapshot_.all_node_sst_positions();
    // With nothing in memory and tables whose key ranges do not overlap,
    // every row is the only version of its node: rows need no id or LSN
    // and no merge, and a bare count is the manifest's.
    std::vector<size_t> order;
    const bool tables_disjoint = node_key_ranges_disjoint(snapshot_.ssts(), positions, order);
    if (places_ && (!versions_.empty() || !tables_disjoint)) {
      // Rows weighed against other versions are placed by their ids.
      places_ = false;
      with_ids_ = true;
    }
    out_.placed = places_;
    if (!tables_disjoint) {
      VELKOR_ASSIGN_OR_RETURN(bool overlaid, overlaid_on_major(positions));
      if (overlaid) return std::move(out_);
    }
    if (tables_disjoint && !versions_.empty() && few_versions_beside(versions_.size(), largest_rows(order))) {
      if (predicates_.empty() && !weighted_) {
        choose_arrays(order);
        keep_arrays_memory_fits();
      }
      VELKOR_ASSIGN_OR_RETURN(bool corrected, corrected_by_memory(order));
      if (corrected) return std::move(out_);
    }
    const bool disjoint = versions_.empty() && tables_disjoint;
    if (disjoint && predicates_.empty() && properties_.empty() && !with_ids_) {
      if (auto count = label_count_from_disjoint_stats(snapshot_.ssts(), order, snapshot_.label_dict(), label_)) {
        out_.rows = *count;
        return std::move(out_);
      }
    }
    // A count with one predicate that no missing value passes reads only
    // the per-value row counts of tables read straight through, so their
    // columns need no codes (see emit_table).
    counts_suffice_ = disjoint && ((properties_.empty() && !with_ids_ && predicates_.size() == 1 &&
                                    !predicate_matches(predicates_[0], nullptr)) ||
                                   (weighted_ && predicates_.empty()));
    if (disjoint && predicates_.empty() && !weighted_) choose_arrays(order);
    VELKOR_TRY(open_tables(disjoint ? order : positions, with_ids_ || !disjoint));
    if (counts_suffice_ && !(straight_through() && every_table_labelled_alike())) {
      // Rows are read one by one after all: the columns with codes.
      counts_suffice_ = false;
      tables_.clear();
      VELKOR_TRY(open_tables(disjoint ? order : positions, with_ids_ || !disjoint));
    }
    if (disjoint && straight_through()) {
      for (const Table& t : tables_) VELKOR_TRY(emit_table(t));
      return std::move(out_);
    }
    for (uint32_t slot = 0; slot < tables_.size(); ++slot) {
      VELKOR_TRY(check_read_deadline());
      const Table& t = tables_[slot];
      for (uint32_t row = 0; row < t.rows->size(); ++row) {
        add(Version{t.rows->ids[row], t.rows->lsns[row], live(t, row) ? slot : kDead, row});
      }
    }
    return collect();
  }

  // Overlapping tables where one holds nearly every row: the others' rows
  // join memory's versions, weighed against that table alone as memory's
  // are against disjoint tables (corrected_by_memory). False, with the
  // versions as they were and nothing emitted, when the tables are not so.
  StorageResult<bool> overlaid_on_major(const std::vector<size_t>& positions) {
    const std::optional<size_t> major = overlay_major_table(snapshot_.ssts(), positions, versions_.size());
    if (!major) return false;
    const size_t memory_versions = versions_.size();
    const bool memory_sorted = sorted_;
    if (predicates_.empty() && !weighted_) {
      choose_arrays(positions);
      keep_arrays_memory_fits();
    }
    for (size_t position : positions) {
      if (position == *major) continue;
      const SstDescriptor& table = snapshot_.ssts()[position];
      VELKOR_TRY(in_node_table(table.path, open_table(table, true)));
      const auto slot = static_cast<uint32_t>(tables_.size() - 1);
      const Table& t = tables_.back();
      for (uint32_t row = 0; row < t.rows->size(); ++row) {
        add(Version{t.rows->ids[row], t.rows->lsns[row], live(t, row) ? slot : kDead, row});
      }
    }
    core::profile::record("storage::scan_label_values.overlaid_on_major", 0);
    const std::vector<size_t> order{*major};
    overlaid_ = true;
    VELKOR_ASSIGN_OR_RETURN(bool corrected, corrected_by_memory(order));
    overlaid_ = false;
    if (corrected) return true;
    versions_.resize(memory_versions);
    sorted_ = memory_sorted;
    for (std::optional<LabelValues::Array>& array : out_.arrays) array.reset();
    arrays_by_table_.clear();
    return false;
  }

  uint64_t largest_rows(const std::vector<size_t>& order) const {
    uint64_t rows = 0;
    for (size_t position : order) rows = std::max(rows, snapshot_.ssts()[position].row_count);
    return rows;
  }

  // A few nodes in memory over tables whose key ranges do not overlap:
  // each memory id has at most one stored version, in the one table whose
  // range holds it. Tables holding none are read as if memory were empty;
  // only those holding one are read with their ids, and the rows of memory
  // ids are weighed against the memory versions (memory merges first, so
  // it keeps an equal LSN). False, with nothing emitted, when such a table's
  // ids are not ascending: the caller then merges everything.
  StorageResult<bool> corrected_by_memory(const std::vector<size_t>& order) {
    const std::vector<SstDescriptor>& ssts = snapshot_.ssts();
    auto [winners, held] = winners_by_table(versions_, sorted_, ssts, order);
    size_t ranged = 0;
    while (ranged < order.size() && ssts[order[ranged]].row_count > 0) ++ranged;
    const bool count_only = (properties_.empty() && !with_ids_) || weighted_;
    // A count over a table whose rows every memory id it holds outdates
    // (no row is newer than the memory versions) needs only what those
    // ids' rows contributed: point reads of them, not the table's ids.
    std::vector<uint8_t> by_points(ranged, 0);
    std::vector<core::NodeId> pointed;
    // (Not over a major table: a point read would find the other tables'
    // versions too.)
    for (size_t t = 0; t < ranged && count_only && !overlaid_; ++t) {
      const uint64_t newest_row = ssts[order[t]].max_lsn;
      if (held[t].first == held[t].second || held[t].second - held[t].first > kMaxPointReads ||
          table_read_is_cached(ssts[order[t]]) ||
          !std::all_of(winners.begin() + held[t].first, winners.begin() + held[t].second,
                       [&](const Version& v) { return v.lsn >= newest_row; })) {
        continue;
      }
      by_points[t] = 1;
      for (size_t w = held[t].first; w < held[t].second; ++w) pointed.push_back(winners[w].id);
    }
    // The tables read with ids (those holding a memory id, or all when ids
    // are asked for) are opened first, so that a fallback has emitted
    // nothing.
    std::vector<std::optional<uint32_t>> slot_of(ranged);
    for (size_t t = 0; t < ranged; ++t) {
      if ((held[t].first == held[t].second && !with_ids_) || by_points[t] != 0) continue;
      const SstDescriptor& table = ssts[order[t]];
      VELKOR_TRY(in_node_table(table.path, open_table(table, true)));
      const NodeTableRows& rows = *tables_.back().rows;
      if (!rows.with_ids || !rows.ascending) {
        tables_.clear();
        out_ = LabelValues();
        out_.codes.resize(properties_.size());
        out_.dictionaries.assign(properties_.size(), std::vector<const core::PropertyValue*>{nullptr});
        out_.arrays.resize(properties_.size());
        out_.holders.push_back(memory_holder_);
        return false;
      }
      slot_of[t] = static_cast<uint32_t>(tables_.size() - 1);
    }
    if (!pointed.empty()) {
      VELKOR_ASSIGN_OR_RETURN(std::vector<std::optional<NodeRecord>> stored,
                              lookup_stored_nodes(snapshot_, label_, pointed));
      auto kept = std::make_shared<std::vector<NodeRecord>>();
      for (std::optional<NodeRecord>& node : stored) {
        if (!node || !matches_all_predicates(node->properties, predicates_)) continue;
        if (weighted_) kept->push_back(std::move(*node));
        else --out_.rows;
      }
      for (const NodeRecord& node : *kept) emit_record(node.properties, -1);
      out_.holders.push_back(std::move(kept));
    }
    size_t w = 0;
    for (size_t t = 0; t < ranged; ++t) {
      VELKOR_TRY(check_read_deadline());
      const SstDescriptor& table = ssts[order[t]];
      // Winners below this table's range have no stored version.
      for (; w < held[t].first; ++w) emit_winner(winners[w]);
      if (held[t].first == held[t].second || by_points[t] != 0) {
        if (slot_of[t]) VELKOR_TRY(emit_table(tables_[*slot_of[t]]));
        else VELKOR_TRY(in_node_table(table.path, emit_unheld_table(order[t], count_only)));
        for (; w < held[t].second; ++w) emit_winner(winners[w]);
        continue;
      }
      const Table& read = tables_[*slot_of[t]];
      const NodeTableRows& rows = *read.rows;
      if (count_only) {
        // The table's count, less the rows memory replaces, plus what
        // memory holds instead.
        VELKOR_TRY(emit_table(read));
        for (; w < held[t].second; ++w) {
          auto at = std::lower_bound(rows.ids.begin(), rows.ids.end(), winners[w].id);
          if (at != rows.ids.end() && *at == winners[w].id) {
            const auto row = static_cast<uint32_t>(at - rows.ids.begin());
            if (winners[w].lsn < rows.lsns[row]) continue;
            if (live(read, row)) take_back_row(read, row);
          }
          emit_winner(winners[w]);
        }
        continue;
      }
      // Rows and memory versions merged in id order: the rows between two
      // memory ids go as one run.
      uint32_t next = 0;
      for (; w < held[t].second; ++w) {
        auto at = std::lower_bound(rows.ids.begin() + next, rows.ids.end(), winners[w].id);
        const auto row = static_cast<uint32_t>(at - rows.ids.begin());
        emit_table_rows(read, next, row);
        next = row;
        if (at != rows.ids.end() && *at == winners[w].id) {
          if (winners[w].lsn >= rows.lsns[row]) emit_winner(winners[w]);
          else if (live(read, row)) emit_table_row(read, row);
          ++next;
          continue;
        }
        emit_winner(winners[w]);
      }
      emit_table_rows(read, next, static_cast<uint32_t>(rows.size()));
    }
    for (; w < winners.size(); ++w) emit_winner(winners[w]);
    return true;
  }

  // Whether the scan cache holds everything a count reads of a table with
  // its ids: then a lookup by id in those rows costs less than a point read.
  // (The keys are the scan cache's own; were they to change, counts would
  // take point reads, never another answer.)
  bool table_read_is_cached(const SstDescriptor& table) const {
    SstCache* cache = snapshot_.sst_cache().get();
    if (cache == nullptr) return false;
    StorageResult<std::string> path = snapshot_.sst_object_path(table.path);
    if (!path.ok() || !cache->node_scans().rows().get(path.value())) return false;
    for (const std::string& name : names_) {
      auto column = cache->node_scans().columns().get(path.value() + '#' + name);
      if (!column || column->counts_only) return false;
    }
    return true;
  }

  // A table holding no memory id, read without ids as the scan reads
  // tables when memory is empty: a bare count from its per-label count
  // where exact, a one-predicate count from its values' row counts where
  // it can.
  StorageResult<void> emit_unheld_table(size_t position, bool count_only) {
    const std::span<const SstDescriptor> ssts = snapshot_.ssts();
    if (count_only && properties_.empty() && predicates_.empty()) {
      const size_t one[] = {position};
      if (auto count = label_count_from_disjoint_stats(ssts, one, snapshot_.label_dict(), label_)) {
        out_.rows += *count;
        return {};
      }
    }
    counts_suffice_ = (count_only && properties_.empty() && predicates_.size() == 1 &&
                       !predicate_matches(predicates_[0], nullptr)) ||
                      (weighted_ && predicates_.empty());
    VELKOR_TRY(open_table(ssts[position], false));
    if (counts_suffice_ && tables_.back().labelled < 0) {
      tables_.pop_back();
      counts_suffice_ = false;
      VELKOR_TRY(open_table(ssts[position], false));
    }
    counts_suffice_ = false;
    return emit_table(tables_.back());
  }

  // Each row read is its node's only version: a property asked for as an
  // array is read so when every table's side-car holds it as one numeric
  // kind (the same in all); its arrays are then kept per table.
  void choose_arrays(const std::vector<size_t>& order) {
    for (size_t p = 0; p < properties_.size() && p < as_arrays_.size(); ++p) {
      if (as_arrays_[p] == 0) continue;
      std::vector<std::shared_ptr<const TypedScanArray>> arrays;
      bool held = true;
      for (size_t position : order) {
        const SstDescriptor& table = snapshot_.ssts()[position];
        auto array = typed_scan_array(snapshot_, table, properties_[p]);
        if (!array || array->size() != table.row_count || (!arrays.empty() && array->floats != arrays[0]->floats)) {
          held = false;
          break;
        }
        arrays.push_back(std::move(array));
      }
      if (!held || arrays.empty()) continue;
      out_.arrays[p].emplace();
      out_.arrays[p]->floats = arrays[0]->floats;
      for (size_t t = 0; t < order.size(); ++t) arrays_by_table_[{&snapshot_.ssts()[order[t]], p}] = std::move(arrays[t]);
    }
  }

  // A property chosen as an array stays one only where every memory
  // version's value fits it: none, or a number of the array's own kind.
  void keep_arrays_memory_fits() {
    for (size_t p = 0; p < properties_.size(); ++p) {
      if (!out_.arrays[p]) continue;
      const bool floats = out_.arrays[p]->floats;
      for (size_t i = 0; i < memory_->size(); ++i) {
        const core::PropertyValue* value = memory_->value(i, properties_[p]);
        if (value == nullptr || value->is_null()) continue;
        if (floats ? value->get_if<double>() == nullptr : value->get_if<int64_t>() == nullptr) {
          out_.arrays[p].reset();
          break;
        }
      }
    }
  }

  void add(const Version& version) {
    if (!versions_.empty() && !(versions_.back().id < version.id)) sorted_ = false;
    versions_.push_back(version);
  }

  StorageResult<void> open_tables(const std::vector<size_t>& positions, bool with_ids) {
    for (size_t position : positions) {
      const SstDescriptor& table = snapshot_.ssts()[position];
      VELKOR_TRY(in_node_table(table.path, open_table(table, with_ids)));
    }
    return {};
  }

  // Whether each table's rows all carry the label or none does.
  bool every_table_labelled_alike() const {
    return std::all_of(tables_.begin(), tables_.end(), [](const Table& t) { return t.labelled >= 0; });
  }

  // Rows read with ids come in id order within each table (checked), so
  // tables in key order give every node in id order.
  bool straight_through() const {
    for (const Table& t : tables_) {
      if (t.rows->with_ids && !t.rows->ascending) return false;
    }
    return true;
  }

  // Appends every live row of one table; a count with one predicate and
  // nothing else to return is one test per row of two flat arrays.
  StorageResult<void> emit_table(const Table& t) {
    VELKOR_TRY(check_read_deadline());
    const size_t n = t.rows->size();
    if (t.labelled == 0) return {};
    if (weighted_ && t.labelled == 1 && predicates_.empty()) {
      // One row per value, standing for the rows holding it; tombstone
      // rows hold no value.
      const NodeTableColumn& column = *t.columns[0];
      if (column.counts.size() == column.values.size() + 1) {
        for (uint32_t code = 0; code < column.counts.size(); ++code) {
          const uint64_t tombstones = code == 0 ? n - t.rows->live_rows : 0;
          if (column.counts[code] > tombstones) {
            emit_weighted(code == 0 ? 0 : t.code_bases[0] + code - 1,
                          static_cast<int64_t>(column.counts[code] - tombstones));
          }
        }
        return {};
      }
    }
    if (weighted_ && t.columns[0]->codes.size() != n) {
      return core::Err(StorageError::invariant("node table column holds no codes"));
    }
    if (t.labelled == 1 && properties_.empty() && !with_ids_ && predicates_.size() <= 1) {
      const uint8_t* tombstones = t.rows->tombstones.data();
      if (predicates_.empty()) {
        out_.rows += t.rows->live_rows;
        return {};
      }
      const NodeTableColumn& column = *t.columns[predicate_slots_[0]];
      const uint8_t* pass = t.passes[0].data();
      size_t found = 0;
      if (pass[0] == 0 && column.counts.size() == column.values.size() + 1) {
        // Tombstone rows hold no value, which fails: the passing values'
        // row counts add up to the answer.
        for (size_t code = 1; code < column.counts.size(); ++code) found += pass[code] != 0 ? column.counts[code] : 0;
        out_.rows += found;
        return {};
      }
      if (column.codes.size() != n) return core::Err(StorageError::invariant("node table column holds no codes"));
      const uint32_t* codes = column.codes.data();
      for (size_t row = 0; row < n; ++row) found += (tombstones[row] == 0) & pass[codes[row]];
      out_.rows += found;
      return {};
    }
    if (places_) out_.places.push_back(LabelValues::TableRun{t.position, out_.rows, {}});
    for (auto& codes : out_.codes) codes.reserve(codes.size() + t.rows->live_rows);

    if (t.labelled == 1 && t.rows->live_rows == n && predicates_.empty() && !weighted_) {
      // Every row is live: columns are appended whole.
      if (with_ids_) out_.ids.insert(out_.ids.end(), t.rows->ids.begin(), t.rows->ids.end());
      out_.rows += n;
      for (size_t p = 0; p < properties_.size(); ++p) {
        if (t.arrays[p]) {
          LabelValues::Array& out = *out_.arrays[p];
          if (out_.rows == n && out.own_words.empty() && !out.whole) {
            out.whole = t.arrays[p];  // the answer's first rows, maybe its only ones
            continue;
          }
          own_rows(out);
          out.own_words.insert(out.own_words.end(), t.arrays[p]->words.begin(), t.arrays[p]->words.end());
          out.own_present.insert(out.own_present.end(), t.arrays[p]->present.begin(), t.arrays[p]->present.end());
          continue;
        }
        const uint32_t base = t.code_bases[p] - 1;
        std::vector<uint32_t>& codes = out_.codes[p];
        const size_t at = codes.size();
        codes.resize(at + n);
        const uint32_t* from = t.columns[p]->codes.data();
        for (size_t row = 0; row < n; ++row) codes[at + row] = from[row] == 0 ? 0 : base + from[row];
      }
      return {};
    }
    if (with_ids_) out_.ids.reserve(out_.ids.size() + t.rows->live_rows);
    for (uint32_t row = 0; row < n; ++row) {
      if (live(t, row)) emit_table_row(t, row);
    }
    return {};
  }

  StorageResult<void> open_table(const SstDescriptor& table, bool with_ids) {
    VELKOR_TRY(check_read_deadline());
    NodeTableSource source(snapshot_, table);
    Table t;
    t.scope = table.scope;
    t.position = static_cast<size_t>(&table - snapshot_.ssts().data());
    // Properties read as arrays take no coded column.
    t.arrays.resize(properties_.size());
    std::vector<std::string> coded;
    for (size_t p = 0; p < names_.size(); ++p) {
      if (p < properties_.size() && out_.arrays[p]) {
        auto found = arrays_by_table_.find({&table, p});
        if (found == arrays_by_table_.end()) return core::Err(StorageError::invariant("node table array missing"));
        t.arrays[p] = found->second;
        out_.holders.push_back(found->second);
      } else {
        coded.push_back(names_[p]);
      }
    }
    VELKOR_ASSIGN_OR_RETURN(NodeTableScan scan, node_table_scan(source, with_ids, coded, counts_suffice_));
    t.rows = std::move(scan.rows);
    if (t.rows->uniform_labels) t.labelled = row_labelled(t, 0) ? 1 : 0;
    size_t next_coded = 0;
    for (size_t p = 0; p < names_.size(); ++p) {
      if (p < properties_.size() && t.arrays[p]) {
        if (t.arrays[p]->size() != t.rows->size()) {
          return core::Err(StorageError::invariant("node table array has " + std::to_string(t.arrays[p]->size()) +
                                                   " rows, expected " + std::to_string(t.rows->size())));
        }
        t.code_bases.push_back(0);
        t.columns.push_back(nullptr);
        continue;
      }
      std::shared_ptr<const NodeTableColumn>& column = scan.columns[next_coded++];
      if (!column->counts_only && column->codes.size() != t.rows->size()) {
        return core::Err(StorageError::invariant("node table column has " + std::to_string(column->codes.size()) +
                                                 " rows, expected " + std::to_string(t.rows->size())));
      }
      if (p < properties_.size()) {
        std::vector<const core::PropertyValue*>& dictionary = out_.dictionaries[p];
        t.code_bases.push_back(static_cast<uint32_t>(dictionary.size()));
        for (const core::PropertyValue& value : column->values) dictionary.push_back(&value);
      }
      out_.holders.push_back(column);
      t.columns.push_back(std::move(column));
    }
    for (size_t i = 0; i < predicates_.size(); ++i) {
      const NodeTableColumn& column = *t.columns[predicate_slots_[i]];
      std::vector<uint8_t> pass(column.values.size() + 1);
      pass[0] = predicate_matches(predicates_[i], nullptr) ? 1 : 0;
      for (size_t v = 0; v < column.values.size(); ++v) pass[v + 1] = predicate_matches(predicates_[i], &column.values[v]) ? 1 : 0;
      t.passes.push_back(std::move(pass));
    }
    tables_.push_back(std::move(t));
    return {};
  }

  // A row that is no tombstone, carries the label and passes every
  // predicate.
  bool live(const Table& t, uint32_t row) const {
    if (t.rows->tombstones[row] != 0) return false;
    if (t.labelled == 0 || (t.labelled < 0 && !row_labelled(t, row))) return false;
    for (size_t i = 0; i < predicates_.size(); ++i) {
      if (t.passes[i][t.columns[predicate_slots_[i]]->codes[row]] == 0) return false;
    }
    return true;
  }

  // The row's labels are read as a label scan reads them: the dictionary
  // names of its label ids, or the table's own label when none is known.
  bool row_labelled(const Table& t, uint32_t row) const {
    const NodeTableRows& rows = *t.rows;
    bool labelled = false;
    bool any_known = false;
    for (const uint32_t id : rows.labels_of(row)) {
      if (id >= is_label_.size()) continue;
      any_known = true;
      if (is_label_[id] != 0) {
        labelled = true;
        break;
      }
    }
    return labelled || (!any_known && !t.scope.empty() && t.scope == label_);
  }

  void emit_weighted(uint32_t code, int64_t weight) {
    out_.codes[0].push_back(code);
    out_.weights.push_back(weight);
    out_.rows += static_cast<size_t>(weight);  // modulo 2^64: the sum ends up exact
  }

  // Takes back a live table row another row of the answer counted.
  void take_back_row(const Table& t, uint32_t row) {
    if (!weighted_) {
      --out_.rows;
      return;
    }
    const uint32_t code = t.columns[0]->codes[row];
    emit_weighted(code == 0 ? 0 : t.code_bases[0] + code - 1, -1);
  }

  // A row of a record's values (a memory node's, or a stored one taken
  // back with weight -1).
  void emit_record(const core::PropertyMap& properties, int64_t weight) {
    emit_values([&](std::string_view name) -> const core::PropertyValue* {
      auto it = properties.find(name);
      return it == properties.end() ? nullptr : &it->second;
    }, weight);
  }
  // The same for a record read through `value_of(name)` (null: none).
  template <class ValueOf>
  void emit_values(const ValueOf& value_of, int64_t weight) {
    if (weighted_) out_.weights.push_back(weight);
    out_.rows += static_cast<size_t>(weight);
    for (size_t p = 0; p < properties_.size(); ++p) {
      const core::PropertyValue* found = value_of(properties_[p]);
      if (out_.arrays[p]) {
        // The value fits the array (keep_arrays_memory_fits).
        LabelValues::Array& out = *out_.arrays[p];
        own_rows(out);
        const core::PropertyValue* value = found;
        uint64_t word = 0;
        if (value != nullptr && value->get_if<double>() != nullptr) word = std::bit_cast<uint64_t>(*value->get_if<double>());
        else if (value != nullptr && value->get_if<int64_t>() != nullptr) word = static_cast<uint64_t>(*value->get_if<int64_t>());
        else value = nullptr;
        out.own_words.push_back(word);
        out.own_present.push_back(value != nullptr ? 1 : 0);
        continue;
      }
      if (found == nullptr) {
        out_.codes[p].push_back(0);
        continue;
      }
      out_.codes[p].push_back(static_cast<uint32_t>(out_.dictionaries[p].size()));
      out_.dictionaries[p].push_back(found);
    }
  }

  // Rows are about to be appended to `array`: a table's array taken whole
  // becomes the answer's own copy first.
  static void own_rows(LabelValues::Array& array) {
    if (!array.whole) return;
    const auto& whole = *std::static_pointer_cast<const TypedScanArray>(array.whole);
    array.own_words.assign(whole.words.begin(), whole.words.end());
    array.own_present.assign(whole.present.begin(), whole.present.end());
    array.whole.reset();
  }

  void emit_table_row(const Table& t, uint32_t row) {
    if (with_ids_) out_.ids.push_back(t.rows->ids[row]);
    if (places_) out_.places.back().rows.push_back(row);
    if (weighted_) out_.weights.push_back(1);
    ++out_.rows;
    for (size_t p = 0; p < properties_.size(); ++p) {
      if (const TypedScanArray* array = t.arrays[p].get()) {
        LabelValues::Array& out = *out_.arrays[p];
        own_rows(out);
        out.own_words.push_back(array->words[row]);
        out.own_present.push_back(array->present[row]);
        continue;
      }
      const NodeTableColumn& column = *t.columns[p];
      const uint32_t code = column.codes[row];
      out_.codes[p].push_back(code == 0 ? 0 : t.code_bases[p] + code - 1);
    }
  }

  // The live rows [from, to) of a table read with ids, in table order; a
  // table whose rows are all live copies them as a run.
  void emit_table_rows(const Table& t, uint32_t from, uint32_t to) {
    if (from >= to) return;
    if (t.labelled != 1 || t.rows->live_rows != t.rows->size() || !predicates_.empty() || weighted_ || places_) {
      for (uint32_t row = from; row < to; ++row) {
        if (live(t, row)) emit_table_row(t, row);
      }
      return;
    }
    const size_t n = to - from;
    if (with_ids_) out_.ids.insert(out_.ids.end(), t.rows->ids.begin() + from, t.rows->ids.begin() + to);
    out_.rows += n;
    for (size_t p = 0; p < properties_.size(); ++p) {
      if (const TypedScanArray* array = t.arrays[p].get()) {
        LabelValues::Array& out = *out_.arrays[p];
        own_rows(out);
        out.own_words.insert(out.own_words.end(), array->words.begin() + from, array->words.begin() + to);
        out.own_present.insert(out.own_present.end(), array->present.begin() + from, array->present.begin() + to);
        continue;
      }
      const uint32_t base = t.code_bases[p] - 1;
      std::vector<uint32_t>& codes = out_.codes[p];
      const size_t at = codes.size();
      codes.resize(at + n);
      const uint32_t* in = t.columns[p]->codes.data() + from;
      for (size_t i = 0; i < n; ++i) codes[at + i] = in[i] == 0 ? 0 : base + in[i];
    }
  }

  StorageResult<LabelValues> collect() {
    for_each_winner(
        versions_.size(), sorted_,
        [&](size_t i) { return std::pair<const core::NodeId&, uint64_t>(versions_[i].id, versions_[i].lsn); },
        [&](size_t i) { emit_winner(versions_[i]); });
    return std::move(out_);
  }

  // Appends the winning version of an id, unless it is hidden.
  void emit_winner(const Version& winner) {
    if (winner.source == kDead) return;
    if (winner.source != kMemory) {
      emit_table_row(tables_[winner.source], winner.index);
      return;
    }
    if (with_ids_) out_.ids.push_back(winner.id);
    emit_values([&](std::string_view name) { return memory_->value(winner.index, name); }, 1);
  }

  const Snapshot& snapshot_;
  bool places_;  // rows placed in their tables instead of given ids
  std::span<const uint8_t> as_arrays_;
  // The arrays chosen, by (table, property).
  std::map<std::pair<const SstDescriptor*, size_t>, std::shared_ptr<const TypedScanArray>> arrays_by_table_;
  std::string_view label_;
  std::span<const std::string> properties_;
  std::span<const PropertyPredicate> predicates_;
  bool with_ids_;
  bool weighted_;  // rows per value with weights (count_label_values)
  bool counts_suffice_ = false;  // columns may come without codes (counts_only)
  bool overlaid_ = false;  // other tables' rows weighed as versions (overlaid_on_major)
  std::vector<std::string> names_;  // the asked properties first, then the tested ones
  std::vector<size_t> predicate_slots_;
  std::vector<uint8_t> is_label_;  // by label id, 1 for the scanned label
  const MemoryRecords* memory_ = nullptr;
  std::shared_ptr<const void> memory_holder_;
  std::vector<Table> tables_;
  std::vector<Version> versions_;
  bool sorted_ = true;  // ids strictly ascending in merge order
  LabelValues out_;
};

}  // namespace

StorageResult<LabelValues> scan_label_values(const Snapshot& snapshot, std::string_view label,
                                             std::span<const std::string> properties,
                                             std::span<const PropertyPredicate> predicates, bool with_ids,
                                             std::span<const uint8_t> as_arrays, bool places) {
  return ValueScan(snapshot, label, properties, predicates, with_ids, false, as_arrays, places).run();
}

StorageResult<std::vector<core::NodeId>> ids_at_places(const Snapshot& snapshot, const LabelValues& values,
                                                       std::span<const size_t> rows) {
  if (!values.placed) return core::Err(StorageError::invariant("label scan rows were not placed"));
  // Per run: the asked rows it holds, as (asked index, table row).
  std::map<size_t, std::vector<std::pair<size_t, uint32_t>>> by_run;
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto after = std::upper_bound(values.places.begin(), values.places.end(), rows[i],
                                        [](size_t row, const LabelValues::TableRun& run) { return row < run.first; });
    if (after == values.places.begin() || rows[i] >= values.rows) {
      return core::Err(StorageError::invariant("label scan row has no place"));
    }
    const LabelValues::TableRun& run = *(after - 1);
    const size_t at = rows[i] - run.first;
    if (!run.rows.empty() && at >= run.rows.size()) return core::Err(StorageError::invariant("label scan row has no place"));
    by_run[static_cast<size_t>(after - 1 - values.places.begin())].emplace_back(
        i, run.rows.empty() ? static_cast<uint32_t>(at) : run.rows[at]);
  }
  std::vector<core::NodeId> out(rows.size());
  for (const auto& [r, asked] : by_run) {
    const SstDescriptor& table = snapshot.ssts()[values.places[r].table];
    std::vector<uint32_t> table_rows;
    for (const auto& [i, row] : asked) table_rows.push_back(row);
    std::optional<std::vector<core::NodeId>> ids = typed_scan_ids(snapshot, table, table_rows);
    if (!ids) {
      // No ids beside the table: its own id column.
      NodeTableSource source(snapshot, table);
      VELKOR_ASSIGN_OR_RETURN(NodeTableScan scan, in_node_table(table.path, node_table_scan(source, true, {})));
      ids.emplace();
      for (const uint32_t row : table_rows) {
        if (row >= scan.rows->ids.size()) return core::Err(StorageError::invariant("label scan row past its table"));
        ids->push_back(scan.rows->ids[row]);
      }
    }
    for (size_t k = 0; k < asked.size(); ++k) out[asked[k].first] = (*ids)[k];
  }
  return out;
}

StorageResult<LabelValues> count_label_values(const Snapshot& snapshot, std::string_view label,
                                              const std::string& property,
                                              std::span<const PropertyPredicate> predicates) {
  return ValueScan(snapshot, label, std::span<const std::string>(&property, 1), predicates, false, true).run();
}

}  // namespace velkor::storage
