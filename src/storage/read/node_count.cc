#include "storage/read/node_count.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "storage/read/label_count_stats.h"
#include "storage/read/node_scan_columns.h"
#include "storage/read/node_versions.h"
#include "storage/read/read_deadline.h"
#include "storage/read/snapshot.h"
#include "storage/sst/table_validation.h"

namespace velkor::storage {
namespace {

// One version of a node: whether it is a live node that passes every
// predicate (a dead one still hides older versions).
struct Version {
  core::NodeId id;
  uint64_t lsn = 0;
  bool live = false;
};

// A node table's engine rows and the columns the predicates read.
struct TableRead {
  std::shared_ptr<const NodeTableRows> rows;
  std::vector<std::shared_ptr<const NodeTableColumn>> columns;  // per tested property
  std::vector<std::vector<uint8_t>> passes;                     // per predicate, per code
};

class NodeCount {
 public:
  NodeCount(const Snapshot& snapshot, std::span<const PropertyPredicate> predicates)
      : snapshot_(snapshot), predicates_(predicates) {
    for (const PropertyPredicate& p : predicates) {
      auto it = std::find(names_.begin(), names_.end(), p.property);
      if (it == names_.end()) it = names_.insert(names_.end(), p.property);
      slots_.push_back(static_cast<size_t>(it - names_.begin()));
    }
  }

  StorageResult<uint64_t> run() {
    std::vector<Version> memory;
    VELKOR_TRY(snapshot_.for_each_mem_entry(true, [&](const MemKey& key, const MemEntry& entry) -> StorageResult<void> {
      VELKOR_ASSIGN_OR_RETURN(std::optional<NodeRecord> record, snapshot_.decode_mem_node(key.id, entry));
      memory.push_back(Version{key.id, entry.lsn, record && matches_all_predicates(record->properties, predicates_)});
      return {};
    }));
    const std::vector<size_t> positions = snapshot_.all_node_sst_positions();
    std::vector<size_t> order;
    if (!node_key_ranges_disjoint(snapshot_.ssts(), positions, order)) return merged(std::move(memory), positions);
    VELKOR_ASSIGN_OR_RETURN(std::optional<uint64_t> total, disjoint(memory, order));
    if (!total) return merged(std::move(memory), positions);
    return *total;
  }

 private:
  // Tables whose key ranges do not overlap: each id is in at most one
  // table, so a table no memory id falls in adds its live rows, and only
  // the rows of memory ids are weighed against their memory versions.
  // Nothing when a table's ids are not ascending (the caller then merges).
  StorageResult<std::optional<uint64_t>> disjoint(const std::vector<Version>& memory, const std::vector<size_t>& order) {
    std::vector<Version> winners;
    winners.reserve(memory.size());
    bool sorted = true;
    for (size_t i = 1; i < memory.size() && sorted; ++i) sorted = memory[i - 1].id < memory[i].id;
    for_each_winner(
        memory.size(), sorted,
        [&](size_t i) { return std::pair<const core::NodeId&, uint64_t>(memory[i].id, memory[i].lsn); },
        [&](size_t i) { winners.push_back(memory[i]); });

    // The tables with rows come first in `order`, by ascending key range;
    // each winner (ascending too) goes to the one whose range holds it.
    const std::vector<SstDescriptor>& ssts = snapshot_.ssts();
    size_t ranged = 0;
    while (ranged < order.size() && ssts[order[ranged]].row_count > 0) ++ranged;
    std::vector<std::vector<size_t>> held(order.size());
    for (size_t w = 0, t = 0; w < winners.size(); ++w) {
      const auto& key = winners[w].id.bytes();
      while (t < ranged && ssts[order[t]].max_key < key) ++t;
      if (t < ranged && ssts[order[t]].min_key <= key) held[t].push_back(w);
    }

    uint64_t total = 0;
    std::vector<uint8_t> beaten(winners.size(), 0);
    for (size_t t = 0; t < order.size(); ++t) {
      VELKOR_TRY(check_read_deadline());
      const SstDescriptor& table = ssts[order[t]];
      if (held[t].empty()) {
        VELKOR_ASSIGN_OR_RETURN(uint64_t live, in_node_table(table.path, live_rows(table)));
        total += live;
        continue;
      }
      VELKOR_ASSIGN_OR_RETURN(TableRead read, in_node_table(table.path, read_table(table, true, false)));
      const NodeTableRows& rows = *read.rows;
      if (!rows.with_ids || !rows.ascending) return std::optional<uint64_t>();
      total += count_rows(read);
      for (size_t w : held[t]) {
        auto at = std::lower_bound(rows.ids.begin(), rows.ids.end(), winners[w].id);
        if (at == rows.ids.end() || *at != winners[w].id) continue;
        const auto row = static_cast<uint32_t>(at - rows.ids.begin());
        // Memory merges before every table, so it keeps an equal LSN.
        if (winners[w].lsn >= rows.lsns[row]) {
          total -= live(read, row) ? 1 : 0;
        } else {
          beaten[w] = 1;
        }
      }
    }
    for (size_t w = 0; w < winners.size(); ++w) total += (beaten[w] == 0 && winners[w].live) ? 1 : 0;
    return std::optional<uint64_t>(total);
  }

  // Every version of every table merged by id after those of memory, as
  // the scan merges them.
  StorageResult<uint64_t> merged(std::vector<Version> versions, const std::vector<size_t>& positions) {
    for (size_t position : positions) {
      VELKOR_TRY(check_read_deadline());
      const SstDescriptor& table = snapshot_.ssts()[position];
      VELKOR_ASSIGN_OR_RETURN(TableRead read, in_node_table(table.path, read_table(table, true, false)));
      const NodeTableRows& rows = *read.rows;
      if (!rows.with_ids) return core::Err(StorageError::invariant("node table rows read without their ids"));
      versions.reserve(versions.size() + rows.size());
      for (uint32_t row = 0; row < rows.size(); ++row) {
        versions.push_back(Version{rows.ids[row], rows.lsns[row], live(read, row)});
      }
    }
    bool sorted = true;
    for (size_t i = 1; i < versions.size() && sorted; ++i) sorted = versions[i - 1].id < versions[i].id;
    uint64_t total = 0;
    for_each_winner(
        versions.size(), sorted,
        [&](size_t i) { return std::pair<const core::NodeId&, uint64_t>(versions[i].id, versions[i].lsn); },
        [&](size_t i) { total += versions[i].live ? 1 : 0; });
    return total;
  }

  // The live rows of a table that is the only version of each of its
  // nodes: the manifest's count when nothing is tested, else the passing
  // values' row counts of the one tested column, else row by row.
  StorageResult<uint64_t> live_rows(const SstDescriptor& table) {
    const auto* nodes = std::get_if<NodesStats>(&table.kind_specific);
    if (predicates_.empty() && nodes != nullptr && nodes->tombstone_count <= table.row_count) {
      return table.row_count - nodes->tombstone_count;
    }
    const bool by_counts = predicates_.size() == 1 && !predicate_matches(predicates_[0], nullptr);
    VELKOR_ASSIGN_OR_RETURN(TableRead read, read_table(table, false, by_counts));
    if (std::optional<uint64_t> found = count_by_values(read)) return *found;
    if (read.columns.size() == 1 && read.columns[0]->counts_only) {
      VELKOR_ASSIGN_OR_RETURN(read, read_table(table, false, false));
    }
    return count_rows(read);
  }

  // With one predicate that a missing value fails, the passing values' row
  // counts (tombstone rows hold no value); nothing when the column has no
  // counts to add up.
  std::optional<uint64_t> count_by_values(const TableRead& read) const {
    if (predicates_.size() != 1 || read.passes[0][0] != 0) return std::nullopt;
    const NodeTableColumn& column = *read.columns[0];
    if (column.counts.size() != column.values.size() + 1) return std::nullopt;
    uint64_t found = 0;
    for (size_t code = 1; code < column.counts.size(); ++code) found += read.passes[0][code] != 0 ? column.counts[code] : 0;
    return found;
  }

  StorageResult<TableRead> read_table(const SstDescriptor& table, bool with_ids, bool counts_suffice) {
    NodeTableSource source(snapshot_, table);
    VELKOR_ASSIGN_OR_RETURN(NodeTableScan scan, node_table_scan(source, with_ids, names_, counts_suffice));
    TableRead read{std::move(scan.rows), std::move(scan.columns), {}};
    if (!read.rows) return core::Err(StorageError::invariant("node table scan returned no rows"));
    for (const auto& column : read.columns) {
      if (!column->counts_only && column->codes.size() != read.rows->size()) {
        return core::Err(StorageError::invariant("node table column has " + std::to_string(column->codes.size()) +
                                                 " rows, expected " + std::to_string(read.rows->size())));
      }
    }
    for (size_t i = 0; i < predicates_.size(); ++i) {
      const NodeTableColumn& column = *read.columns[slots_[i]];
      std::vector<uint8_t> pass(column.values.size() + 1);
      pass[0] = predicate_matches(predicates_[i], nullptr) ? 1 : 0;
      for (size_t v = 0; v < column.values.size(); ++v) {
        pass[v + 1] = predicate_matches(predicates_[i], &column.values[v]) ? 1 : 0;
      }
      read.passes.push_back(std::move(pass));
    }
    return read;
  }

  // REQUIRES: every column of `read` holds codes.
  uint64_t count_rows(const TableRead& read) const {
    if (predicates_.empty()) return read.rows->live_rows;
    if (std::optional<uint64_t> found = count_by_values(read)) return *found;
    uint64_t found = 0;
    for (uint32_t row = 0; row < read.rows->size(); ++row) found += live(read, row) ? 1 : 0;
    return found;
  }

  // A row that is no tombstone and passes every predicate.
  bool live(const TableRead& read, uint32_t row) const {
    if (read.rows->tombstones[row] != 0) return false;
    for (size_t i = 0; i < predicates_.size(); ++i) {
      if (read.passes[i][read.columns[slots_[i]]->codes[row]] == 0) return false;
    }
    return true;
  }

  const Snapshot& snapshot_;
  std::span<const PropertyPredicate> predicates_;
  std::vector<std::string> names_;  // the tested properties, once each
  std::vector<size_t> slots_;       // per predicate, its column in names_
};

}  // namespace

StorageResult<uint64_t> count_all_nodes(const Snapshot& snapshot, std::span<const PropertyPredicate> predicates) {
  return NodeCount(snapshot, predicates).run();
}

}  // namespace velkor::storage
