#include "storage/read/partner_properties.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <deque>
#include <map>
#include <utility>
#include <variant>

#include "core/profile.h"
#include "storage/read/adjacency_for_many.h"
#include "storage/read/label_nodes_in_place.h"
#include "storage/read/label_projected_scan.h"
#include "storage/read/memory_versions.h"
#include "storage/read/node_scan_columns.h"
#include "storage/read/node_versions.h"
#include "storage/read/partner_fetch.h"
#include "storage/read/read_deadline.h"
#include "storage/read/snapshot.h"
#include "storage/read/sst_cache.h"
#include "storage/read/typed_scan_columns.h"
#include "storage/sst/node_sst_writer.h"

namespace velkor::storage {
namespace {

// A batch of at least 1/kCachedShare of the label's flushed nodes reads
// the label's scan columns when the cache holds them all, and one of at
// least 1/kDecodedShare when they must be decoded; a smaller one reads
// records. A cached column costs a few nanoseconds a row, one decoded
// some 500 ns a row (a column of unique texts may outweigh the cache on a
// large table, and is then decoded again by each read), a record lookup
// some 5 microseconds. Nodes only in memory are read as records.
constexpr uint64_t kCachedShare = 64;
constexpr uint64_t kDecodedShare = 8;

// About what a decoded column holds per row of a table (a code and a
// value of its own, for a column of unique values).
constexpr uint64_t kColumnBytesPerRow = 40;
// What a table's rows (id, LSN, tombstone) hold per row.
constexpr uint64_t kRowsBytesPerRow = 26;
// A smaller batch of at least 1/kAtRowsShare of the label's nodes reads
// the tables' side-cars at the rows asked: a record read costs some 5
// microseconds (a page of whole rows decoded per few ids on a large
// table), a side-car column's decode some 20 ns a row of the table; on a
// cold table a few thousand spread ids fetch and decode nearly every page.
constexpr uint64_t kAtRowsShare = 1024;
// A batch of fewer ids than 1/kSearchedShare of the memtable's node
// versions finds its ids' versions there by search.
constexpr uint64_t kSearchedShare = 16;

// Rows under 1/kInPlaceShare of a table are read at rows from the side-car
// chunks in place rather than from its columns decoded whole.
constexpr uint64_t kInPlaceShare = 8;

// Whether a table's rows (ids, LSNs) are cached or fit beside the other
// entries once made.
bool rows_fit(const Snapshot& snapshot, const SstDescriptor& table) {
  const SstCache* sst = snapshot.sst_cache().get();
  return node_table_scan_cached(snapshot, table, {}) ||
         (sst != nullptr && table.row_count * kRowsBytesPerRow <= sst->capacity() / 2);
}

// The route VELKOR_PARTNER_READS forces, for tests that reach each one on a
// small store: "at_rows" reads every batch at its rows from the tables'
// side-cars (whole columns there), "in_place" likewise in place in the
// chunks, "listed_rows" as "at_rows" but finding the rows among the
// side-car's ids wherever one table holds every node. Unset, the shares
// above choose.
enum class ForcedRoute { kNone, kAtRows, kInPlace, kListedRows };

ForcedRoute forced_route() {
  const char* raw = std::getenv("VELKOR_PARTNER_READS");
  if (raw == nullptr) return ForcedRoute::kNone;
  const std::string_view forced(raw);
  if (forced == "at_rows") return ForcedRoute::kAtRows;
  if (forced == "in_place") return ForcedRoute::kInPlace;
  if (forced == "listed_rows") return ForcedRoute::kListedRows;
  return ForcedRoute::kNone;
}

bool rows_fit_all(const Snapshot& snapshot) {
  for (size_t position : snapshot.all_node_sst_positions()) {
    if (!rows_fit(snapshot, snapshot.ssts()[position])) return false;
  }
  return true;
}

// Whether reading the batch as records would decode some node table whole:
// a labelled record read takes a table's ids page by page only while they
// are no more than its pages (batch_lookup.cc), and beyond that decodes
// every column of every row and parses each row's overflow object, where
// the table's rows and one side-car column cost a small part of that. (A
// read of any label looks each id up by pages.)
bool records_decode_a_table(const Snapshot& snapshot, std::optional<std::string_view> label,
                            std::span<const core::NodeId> ascending) {
  if (!label) return false;
  for (size_t position : snapshot.all_node_sst_positions()) {
    const SstDescriptor& table = snapshot.ssts()[position];
    // A table of deletions alone holds no node to decode.
    const auto* stats = std::get_if<NodesStats>(&table.kind_specific);
    if (stats != nullptr && stats->tombstone_count >= table.row_count) continue;
    // A table smaller than one page is one page.
    const uint64_t pages = std::max<uint64_t>(1, table.row_count / static_cast<uint64_t>(kNodeWriteBatchRows));
    uint64_t in_range = 0;
    for (const core::NodeId& id : ascending) {
      if (table.min_key <= id.bytes() && id.bytes() <= table.max_key && ++in_range > pages) return true;
    }
  }
  return false;
}

// Whether the scan columns of `properties` over `nodes` rows are held by
// the cache, or are small enough to stay there once decoded.
bool columns_cached(const Snapshot& snapshot, uint64_t nodes, std::span<const std::string> properties) {
  const SstCache* sst = snapshot.sst_cache().get();
  // The cache's other users (edge tables, objects) take the rest.
  if (sst != nullptr && nodes * (properties.size() + 1) * kColumnBytesPerRow <= sst->capacity() * 3 / 4) return true;
  for (size_t position : snapshot.all_node_sst_positions()) {
    const SstDescriptor& table = snapshot.ssts()[position];
    if (node_table_scan_cached(snapshot, table, properties)) continue;
    // Or the table's rows fit beside the other entries and each property
    // is a flat array (a few bytes a row, built once from the side-car).
    if (!rows_fit(snapshot, table)) return false;
    for (const std::string& property : properties) {
      if (!typed_scan_array(snapshot, table, property)) return false;
    }
  }
  return true;
}

StorageResult<PartnerProperties> from_scan(const Snapshot& snapshot, std::optional<std::string_view> label,
                                           std::span<const core::NodeId> ascending,
                                           std::span<const std::string> properties) {
  VELKOR_ASSIGN_OR_RETURN(ProjectedNodes scanned, scan_label_projected(snapshot, label, properties));
  PartnerProperties out;
  out.held.assign(ascending.size(), 0);
  out.label_set.assign(ascending.size(), 0);
  out.values.assign(properties.size(), std::vector<const core::PropertyValue*>(ascending.size(), nullptr));
  // Both ascending: one walk.
  size_t at = 0;
  for (size_t k = 0; k < ascending.size(); ++k) {
    if ((k & 65535) == 0) VELKOR_TRY(check_read_deadline());
    const core::NodeId& id = ascending[k];
    if (at < scanned.ids.size() && scanned.ids[at] < id) {
      at = static_cast<size_t>(std::lower_bound(scanned.ids.begin() + static_cast<std::ptrdiff_t>(at),
                                                scanned.ids.end(), id) -
                               scanned.ids.begin());
    }
    if (at == scanned.ids.size() || scanned.ids[at] != id) continue;
    out.held[k] = 1;
    out.label_set[k] = scanned.label_set[at];
    for (size_t i = 0; i < properties.size(); ++i) out.values[i][k] = scanned.value(i, at);
  }
  out.label_sets = std::move(scanned.label_sets);
  out.holders = std::move(scanned.holders);
  return out;
}

// The label sets of a batch, each once, by its names.
class LabelSets {
 public:
  explicit LabelSets(std::vector<std::vector<std::string>>& out) : out_(out) {}
  uint32_t intern(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    auto [it, inserted] = index_.try_emplace(names, static_cast<uint32_t>(out_.size()));
    if (inserted) out_.push_back(std::move(names));
    return it->second;
  }

 private:
  std::vector<std::vector<std::string>>& out_;
  std::map<std::vector<std::string>, uint32_t> index_;
};

// What the batch reads of one node table: its rows, and per asked
// property its flat array or else its coded column.
struct TableColumns {
  std::shared_ptr<const NodeTableRows> rows;  // null when the rows are `listed`
  std::optional<RowsInPlace> listed;
  std::vector<std::shared_ptr<const TypedScanArray>> arrays;
  std::vector<std::shared_ptr<const NodeTableColumn>> coded;
  std::vector<bool> at_rows;  // read from the side-car at the rows asked
};

// How from_tables reads a property that no flat array holds: from the
// table's coded scan column (a batch that is a good part of the table), or
// from its side-car at the rows asked (a few thousand rows of a large
// table, where a coded column of distinct values would outweigh the cache
// and cost a record read per row), or, for a batch of a few hundred rows,
// from only the side-car chunks that hold them (the whole column of
// distinct values would outweigh what the batch reads).
enum class Reading { kCoded, kAtRows, kInChunks };

// The batch from each node table's cached scan columns, each asked id's
// rows found by a search of the table's ascending ids, and from the
// memtable's versions: per id the newest version wins, as in a label scan
// (a greater LSN; on equal ones the version met first, memory before the
// tables in their order). Nothing when a table's ids are not ascending,
// or its side-car gives no answer when read at rows.
StorageResult<std::optional<PartnerProperties>> from_tables(const Snapshot& snapshot,
                                                            std::optional<std::string_view> label,
                                                            std::span<const core::NodeId> ascending,
                                                            std::span<const std::string> properties,
                                                            Reading reading, TypedColumnMemo* memo,
                                                            bool uncached_at_rows = false) {
  const ForcedRoute forced = forced_route();
  struct Winner {
    bool met = false;
    uint64_t lsn = 0;
    uint32_t source = kDeadVersion;  // kMemoryVersion, a table slot, or dead
    uint32_t index = 0;
  };
  std::vector<Winner> winners(ascending.size());
  auto meet = [&](size_t k, uint64_t lsn, uint32_t source, uint32_t index) {
    Winner& w = winners[k];
    if (w.met && lsn <= w.lsn) return;
    w = Winner{true, lsn, source, index};
  };
  auto asked = [&](const core::NodeId& id) -> std::optional<size_t> {
    auto it = std::lower_bound(ascending.begin(), ascending.end(), id);
    if (it == ascending.end() || *it != id) return std::nullopt;
    return static_cast<size_t>(it - ascending.begin());
  };
  auto memory = std::make_shared<MemoryRecords>();
  // A batch much smaller than the memtable finds its ids' versions by
  // search among the decoded versions when those are kept, else by key in
  // the memtable, decoding those records alone (decoding every node of a
  // large memtable, a bulk load not yet flushed, cost seconds for a few
  // ids); a larger batch walks them all.
  const std::shared_ptr<const MemNodeVersions> held = committed_mem_node_versions_for(snapshot, 0).value_or(nullptr);
  const MemMap* committed = snapshot.view().memtable.get();
  const bool few = held != nullptr && ascending.size() * kSearchedShare < held->versions.size();
  const bool by_key =
      held == nullptr && committed != nullptr && ascending.size() * kSearchedShare < committed->size();
  if (few) core::profile::record("fetch_partner_properties.memory_searched", 0);
  if (by_key) core::profile::record("fetch_partner_properties.memory_by_key", 0);
  const auto carries_label = [&](const NodeRecord& record) { return !label || record.has_label(*label); };
  const auto place = [&](const PlacedVersion& version) {
    if (auto k = asked(version.id)) meet(*k, version.lsn, version.source, version.index);
  };
  if (by_key) {
    VELKOR_TRY(place_memory_versions_by_key(snapshot, *memory, carries_label, place, ascending));
  } else {
    VELKOR_TRY(place_memory_versions(snapshot, *memory, carries_label, place, few ? &ascending : nullptr));
  }
  const std::vector<std::string>& dictionary = snapshot.label_dict().names();
  // A table row's labels as a label scan decodes them: the dictionary's
  // names of its label ids, or the table's own label when none is known.
  auto row_labels = [&](const SstDescriptor& table, std::span<const uint32_t> ids) {
    std::vector<std::string> names;
    for (uint32_t id : ids) {
      if (id < dictionary.size()) names.push_back(dictionary[id]);
    }
    if (names.empty() && !table.scope.empty()) names.push_back(table.scope);
    return names;
  };
  auto carries = [&](const std::vector<std::string>& names) {
    return !label || std::find(names.begin(), names.end(), *label) != names.end();
  };
  std::vector<TableColumns> tables;
  std::vector<const SstDescriptor*> descriptors;
  // The values read from flat arrays, made for the asked ids alone.
  auto made = std::make_shared<std::deque<core::PropertyValue>>();
  const std::vector<size_t> positions = snapshot.all_node_sst_positions();
  const bool sole_table = positions.size() == 1 && nodes_only_in_tables(snapshot);
  for (size_t position : positions) {
    VELKOR_TRY(check_read_deadline());
    const SstDescriptor& table = snapshot.ssts()[position];
    NodeTableSource source(snapshot, table);
    // A property the table's side-car holds as numbers is read from its
    // flat array (a word a row, kept in the cache even for a column of
    // distinct values); the others from the coded columns.
    TableColumns read;
    std::vector<std::string> coded_names;
    for (const std::string& property : properties) {
      // An array already made, else a coded column already made, else an
      // array made now (a side-car read, which a text column leaves
      // unanswered). At rows, a side-car read makes what no array holds;
      // with `uncached_at_rows` also what no cached coded column holds (a
      // column of distinct texts costs far more to decode whole than its
      // side-car column read at the rows asked).
      std::shared_ptr<const TypedScanArray> array = cached_typed_scan_array(snapshot, table, property);
      bool at_rows = reading != Reading::kCoded;
      if (!array && reading == Reading::kCoded &&
          !node_table_scan_cached(snapshot, table, std::span<const std::string>(&property, 1))) {
        array = typed_scan_array(snapshot, table, property);
        at_rows = !array && uncached_at_rows;
      }
      read.arrays.push_back(array);
      read.at_rows.push_back(!array && at_rows);
      if (!array && !at_rows) coded_names.push_back(property);
    }
    const uint32_t slot = static_cast<uint32_t>(tables.size());
    // The one table holding every node, each row live with one label: its
    // rows are found among its side-car's ids, and the table's own columns
    // (ids, LSNs, labels) are not decoded while no scan has made them. One
    // version of each node then exists, so no LSN is compared.
    const bool list = forced == ForcedRoute::kNone ? !node_table_scan_cached(snapshot, table, {})
                                                   : forced == ForcedRoute::kListedRows;
    if (sole_table && coded_names.empty() && list) {
      read.listed = every_row_in_place(snapshot, table);
    }
    if (read.listed) {
      const std::span<const core::NodeId> ids = read.listed->ids.ids;
      for (const auto& array : read.arrays) {
        if (array && array->size() != ids.size()) return std::optional<PartnerProperties>();
      }
      read.coded.resize(properties.size());
      const bool live = carries(row_labels(table, std::span<const uint32_t>(&read.listed->label, 1)));
      auto at = ids.begin();
      for (size_t k = 0; k < ascending.size() && at != ids.end(); ++k) {
        at = std::lower_bound(at, ids.end(), ascending[k]);
        if (at == ids.end() || *at != ascending[k]) continue;
        meet(k, 0, live ? slot : kDeadVersion, static_cast<uint32_t>(at - ids.begin()));
      }
      core::profile::record("fetch_partner_properties.listed_rows", 0);
      tables.push_back(std::move(read));
      descriptors.push_back(&table);
      continue;
    }
    VELKOR_ASSIGN_OR_RETURN(NodeTableScan scan, node_table_scan(source, true, coded_names));
    const NodeTableRows& rows = *scan.rows;
    if (!rows.ascending || rows.ids.size() != rows.size()) return std::optional<PartnerProperties>();
    for (const auto& column : scan.columns) {
      if (column->codes.size() != rows.size()) return std::optional<PartnerProperties>();
    }
    for (const auto& array : read.arrays) {
      if (array && array->size() != rows.size()) return std::optional<PartnerProperties>();
    }
    read.coded.resize(properties.size());
    for (size_t i = 0, c = 0; i < properties.size(); ++i) {
      if (!read.arrays[i] && !read.at_rows[i]) read.coded[i] = scan.columns[c++];
    }
    std::optional<bool> uniform;
    if (rows.uniform_labels) uniform = carries(row_labels(table, rows.label_ids));
    auto at = rows.ids.begin();
    for (size_t k = 0; k < ascending.size() && at != rows.ids.end(); ++k) {
      at = std::lower_bound(at, rows.ids.end(), ascending[k]);
      if (at == rows.ids.end() || *at != ascending[k]) continue;
      const uint32_t row = static_cast<uint32_t>(at - rows.ids.begin());
      const bool live =
          rows.tombstones[row] == 0 && (uniform ? *uniform : carries(row_labels(table, rows.labels_of(row))));
      meet(k, rows.lsns[row], live ? slot : kDeadVersion, row);
    }
    read.rows = std::move(scan.rows);
    tables.push_back(std::move(read));
    descriptors.push_back(&table);
  }
  PartnerProperties out;
  out.held.assign(ascending.size(), 0);
  out.label_set.assign(ascending.size(), 0);
  out.values.assign(properties.size(), std::vector<const core::PropertyValue*>(ascending.size(), nullptr));
  LabelSets sets(out.label_sets);
  std::vector<std::optional<uint32_t>> uniform_sets(tables.size());
  for (size_t k = 0; k < ascending.size(); ++k) {
    const Winner& w = winners[k];
    if (!w.met || w.source == kDeadVersion) continue;
    out.held[k] = 1;
    if (w.source == kMemoryVersion) {
      const NodeRecord& record = (*memory)[w.index];
      out.label_set[k] = sets.intern(std::vector<std::string>(record.labels.begin(), record.labels.end()));
      for (size_t i = 0; i < properties.size(); ++i) {
        auto it = record.properties.find(properties[i]);
        if (it != record.properties.end() && !it->second.is_null()) out.values[i][k] = &it->second;
      }
      continue;
    }
    const TableColumns& table = tables[w.source];
    if (table.listed) {
      std::optional<uint32_t>& set = uniform_sets[w.source];
      if (!set) set = sets.intern(row_labels(*descriptors[w.source], std::span<const uint32_t>(&table.listed->label, 1)));
      out.label_set[k] = *set;
    } else if (const NodeTableRows& rows = *table.rows; rows.uniform_labels) {
      std::optional<uint32_t>& set = uniform_sets[w.source];
      if (!set) set = sets.intern(row_labels(*descriptors[w.source], rows.label_ids));
      out.label_set[k] = *set;
    } else {
      out.label_set[k] = sets.intern(row_labels(*descriptors[w.source], table.rows->labels_of(w.index)));
    }
    for (size_t i = 0; i < properties.size(); ++i) {
      if (const TypedScanArray* array = table.arrays[i].get()) {
        if (array->present[w.index] == 0) continue;
        const uint64_t word = array->words[w.index];
        if (array->floats) {
          made->emplace_back(std::bit_cast<double>(word));
        } else {
          made->emplace_back(static_cast<int64_t>(word));
        }
        out.values[i][k] = &made->back();
        continue;
      }
      if (!table.coded[i]) continue;  // read at rows below
      const NodeTableColumn& column = *table.coded[i];
      const uint32_t code = column.codes[w.index];
      const core::PropertyValue* value = code == 0 ? nullptr : &column.values[code - 1];
      if (value != nullptr && !value->is_null()) out.values[i][k] = value;
    }
  }
  {
    // Per table, the rows its winners are at, and the properties it reads
    // at rows, from its side-car together (the whole column at those rows,
    // or only the chunks holding them).
    for (size_t t = 0; t < tables.size(); ++t) {
      if (std::find(tables[t].at_rows.begin(), tables[t].at_rows.end(), true) == tables[t].at_rows.end()) continue;
      std::vector<size_t> asked_at;
      std::vector<uint32_t> rows;
      for (size_t k = 0; k < ascending.size(); ++k) {
        if (!winners[k].met || winners[k].source != t) continue;
        asked_at.push_back(k);
        rows.push_back(winners[k].index);
      }
      std::vector<size_t> unread;
      std::vector<std::string> names;
      for (size_t i = 0; i < properties.size(); ++i) {
        if (!tables[t].at_rows[i]) continue;
        unread.push_back(i);
        names.push_back(properties[i]);
      }
      if (rows.empty() || names.empty()) continue;
      VELKOR_TRY(check_read_deadline());
      TypedValuesAt values(names.size());
      std::vector<std::string> whole;  // read as whole columns
      std::vector<size_t> whole_at;
      // Rows that are a small share of the table are read in place from the
      // chunks that hold them: decoding a column of distinct texts whole
      // would cost far more than the rows read, again on every statement.
      const bool few_rows = forced == ForcedRoute::kNone ? rows.size() * kInPlaceShare < descriptors[t]->row_count
                                                         : forced == ForcedRoute::kInPlace;
      std::vector<std::string> in_place;
      std::vector<size_t> in_place_at;
      for (size_t n = 0; n < names.size(); ++n) {
        if (reading == Reading::kInChunks) {
          values[n] = typed_values_in_chunks(snapshot, *descriptors[t], names[n], rows);
          if (values[n]) continue;
        } else if (few_rows && (forced == ForcedRoute::kInPlace || memo == nullptr ||
                                !memo->holds(*descriptors[t], names[n]))) {
          in_place.push_back(names[n]);
          in_place_at.push_back(n);
          continue;
        }
        whole.push_back(names[n]);
        whole_at.push_back(n);
      }
      if (!in_place.empty()) {
        core::profile::record("fetch_partner_properties.in_place", 0);
        TypedValuesAt read = typed_row_values(snapshot, *descriptors[t], in_place, rows);
        for (size_t n = 0; n < in_place.size(); ++n) {
          // A column the chunks do not answer is read whole below.
          if (read[n]) {
            values[in_place_at[n]] = std::move(read[n]);
          } else {
            whole.push_back(in_place[n]);
            whole_at.push_back(in_place_at[n]);
          }
        }
      }
      if (!whole.empty()) {
        TypedValuesAt read = typed_values_at(snapshot, *descriptors[t], whole, rows, memo);
        for (size_t n = 0; n < whole.size(); ++n) values[whole_at[n]] = std::move(read[n]);
      }
      for (size_t n = 0; n < names.size(); ++n) {
        if (!values[n]) return std::optional<PartnerProperties>();
        for (size_t j = 0; j < rows.size(); ++j) {
          std::optional<core::PropertyValue>& value = (*values[n])[j];
          if (!value || value->is_null()) continue;
          made->push_back(std::move(*value));
          out.values[unread[n]][asked_at[j]] = &made->back();
        }
      }
    }
  }
  out.holders.push_back(std::move(memory));
  out.holders.push_back(std::move(made));
  for (TableColumns& table : tables) {
    out.holders.push_back(std::move(table.rows));
    if (table.listed) out.holders.push_back(std::move(table.listed->ids.holder));
    for (auto& column : table.coded) {
      if (column) out.holders.push_back(std::move(column));
    }
  }
  return std::optional<PartnerProperties>(std::move(out));
}

StorageResult<PartnerProperties> from_records(const Snapshot& snapshot, std::optional<std::string_view> label,
                                              std::span<const core::NodeId> ascending,
                                              std::span<const std::string> properties) {
  auto nodes = std::make_shared<PartnerNodes>();
  VELKOR_TRY(fetch_partner_nodes(snapshot, label, ascending, *nodes, NodeLsn::kOmitted));
  PartnerProperties out;
  out.held.assign(ascending.size(), 0);
  out.label_set.assign(ascending.size(), 0);
  out.values.assign(properties.size(), std::vector<const core::PropertyValue*>(ascending.size(), nullptr));
  std::map<std::vector<std::string>, uint32_t> sets;
  for (size_t k = 0; k < ascending.size(); ++k) {
    const std::optional<NodeRecord>* found = nodes->find(ascending[k]);
    if (found == nullptr || !found->has_value()) continue;
    const NodeRecord& record = **found;
    out.held[k] = 1;
    std::vector<std::string> names(record.labels.begin(), record.labels.end());
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    auto [set, inserted] = sets.try_emplace(names, static_cast<uint32_t>(out.label_sets.size()));
    if (inserted) out.label_sets.push_back(std::move(names));
    out.label_set[k] = set->second;
    for (size_t i = 0; i < properties.size(); ++i) {
      auto it = record.properties.find(properties[i]);
      if (it != record.properties.end() && !it->second.is_null()) out.values[i][k] = &it->second;
    }
  }
  out.holders.push_back(std::move(nodes));
  return out;
}

}  // namespace

StorageResult<PartnerProperties> fetch_partner_properties(const Snapshot& snapshot,
                                                          std::optional<std::string_view> label,
                                                          std::span<const core::NodeId> ascending,
                                                          std::span<const std::string> properties,
                                                          TypedColumnMemo* memo) {
  core::profile::ProfileSpan span("fetch_partner_properties");
  const std::optional<uint64_t> nodes = label_node_estimate(snapshot, label);
  const ForcedRoute forced = forced_route();
  const bool columns = forced == ForcedRoute::kNone && !ascending.empty() && nodes && *nodes > 0 &&
                       (ascending.size() * kDecodedShare >= *nodes ||
                        (ascending.size() * kCachedShare >= *nodes && columns_cached(snapshot, *nodes, properties)));
  if (columns) {
    core::profile::record("fetch_partner_properties.columns", 0);
    // Texts at rows where the side-car answers, else from coded columns.
    VELKOR_ASSIGN_OR_RETURN(std::optional<PartnerProperties> read,
                            from_tables(snapshot, label, ascending, properties, Reading::kCoded, memo, true));
    if (read) return std::move(*read);
    VELKOR_ASSIGN_OR_RETURN(read, from_tables(snapshot, label, ascending, properties, Reading::kCoded, memo));
    if (read) return std::move(*read);
    return from_scan(snapshot, label, ascending, properties);
  }
  const bool share =
      !ascending.empty() && ((nodes && ascending.size() * kAtRowsShare >= *nodes) || forced != ForcedRoute::kNone);
  if (!ascending.empty() && (share || records_decode_a_table(snapshot, label, ascending)) && rows_fit_all(snapshot)) {
    VELKOR_ASSIGN_OR_RETURN(
        std::optional<PartnerProperties> read,
        from_tables(snapshot, label, ascending, properties, share ? Reading::kAtRows : Reading::kInChunks, memo));
    if (read) {
      core::profile::record("fetch_partner_properties.at_rows", 0);
      return std::move(*read);
    }
  }
  return from_records(snapshot, label, ascending, properties);
}

}  // namespace velkor::storage
