// The label table from stored columns. Versions are merged run by run:
// the memtable's records, then each node table's rows in the snapshot's
// table order, every run ascending by id (sorted where it is not), the
// winner of an id the version with the greatest LSN, on equal LSNs the one
// of the earlier run, as for_each_winner decides. The output rows are then
// cut into spans, each a run of one table's consecutive rows (or of
// memtable records); a property's column is a table span's slice of the
// side-car arrays, else built from the winners' sources, one column per
// task on the scan threads (the id column in pieces). Arrow statuses end
// here as "no answer".
#include "storage/read/label_arrow_scan.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <vector>

#include <arrow/api.h>
#include <arrow/c/bridge.h>
#include <arrow/util/bit_util.h>
#include <parquet/column_page.h>
#include <parquet/metadata.h>
#include <parquet/schema.h>

#include "core/node_id.h"
#include "core/profile.h"
#include "storage/read/arrow_column_writers.h"
#include "storage/read/node_scan_columns.h"
#include "storage/read/snapshot.h"
#include "storage/read/sst_cache.h"
#include "storage/read/typed_scan_columns.h"
#include "storage/sst/decoded_chunk_pages.h"
#include "storage/sst/node_sst_schema.h"
#include "storage/sst/scan_threads.h"
#include "storage/sst/table_validation.h"

namespace velkor::storage {
namespace {

using Kind = core::PropertyValue::Kind;
constexpr uint32_t kMemorySource = std::numeric_limits<uint32_t>::max();
constexpr uint64_t kInt64Max = std::numeric_limits<int64_t>::max();

// One output row: a memtable record (source kMemorySource) or a row of
// table slot `source`, and its label set's index.
struct OutRow {
  uint32_t source = 0;
  uint32_t index = 0;
  uint32_t label_set = 0;
};

// A run of versions in merge order: position i is version order[i] (or i
// when the run is ascending by id), sorted by id, then greater LSN, then
// position, so the first of each id is the one the run keeps.
struct Run {
  const core::NodeId* ids = nullptr;
  const uint64_t* lsns = nullptr;
  size_t size = 0;
  std::vector<uint32_t> order;

  uint32_t at(size_t i) const { return order.empty() ? static_cast<uint32_t>(i) : order[i]; }
  void sort_unless_ascending() {
    bool ascending = true;
    for (size_t i = 1; i < size && ascending; ++i) ascending = ids[i - 1] < ids[i];
    if (ascending) return;
    order.resize(size);
    for (uint32_t i = 0; i < size; ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
      if (ids[a] != ids[b]) return ids[a] < ids[b];
      if (lsns[a] != lsns[b]) return lsns[a] > lsns[b];
      return a < b;
    });
  }
};

// Calls winner(run, position) once per id, ascending, with the version the
// merge keeps.
template <class Winner>
void merge_runs(const std::vector<Run>& runs, Winner&& winner) {
  if (runs.size() == 1) {
    const Run& run = runs[0];
    for (size_t i = 0; i < run.size;) {
      const uint32_t first = run.at(i);
      winner(size_t{0}, first);
      const core::NodeId& id = run.ids[first];
      while (i < run.size && run.ids[run.at(i)] == id) ++i;
    }
    return;
  }
  std::vector<size_t> heads(runs.size(), 0);
  for (;;) {
    size_t best = runs.size();
    for (size_t r = 0; r < runs.size(); ++r) {
      if (heads[r] == runs[r].size) continue;
      if (best == runs.size()) {
        best = r;
        continue;
      }
      const uint32_t mine = runs[r].at(heads[r]);
      const uint32_t theirs = runs[best].at(heads[best]);
      const core::NodeId& id = runs[r].ids[mine];
      const core::NodeId& best_id = runs[best].ids[theirs];
      if (id < best_id || (id == best_id && runs[r].lsns[mine] > runs[best].lsns[theirs])) best = r;
    }
    if (best == runs.size()) return;
    const uint32_t position = runs[best].at(heads[best]);
    const core::NodeId id = runs[best].ids[position];
    winner(best, position);
    for (size_t r = 0; r < runs.size(); ++r) {
      while (heads[r] < runs[r].size && runs[r].ids[runs[r].at(heads[r])] == id) ++heads[r];
    }
  }
}

// A node table of the snapshot as this scan reads it.
struct TableSource {
  const SstDescriptor* descriptor = nullptr;
  std::shared_ptr<const NodeTableRows> rows;
  std::optional<TypedTableColumns> typed;
  std::vector<uint32_t> winners;  // its rows that are output rows, in output order
};

// What the scan gathered: the output rows and where their values lie.
struct Gathered {
  std::deque<NodeRecord> records;
  std::vector<TableSource> tables;
  std::vector<OutRow> rows;
  std::vector<std::vector<std::string>> label_sets;  // each in byte order
};

// The sets a row may list: one entry per distinct set.
uint32_t set_index(Gathered& out, std::map<std::vector<std::string>, uint32_t>& known,
                   std::vector<std::string> names) {
  auto [it, inserted] = known.emplace(std::move(names), static_cast<uint32_t>(out.label_sets.size()));
  if (inserted) out.label_sets.push_back(it->first);
  return it->second;
}

// The bytes [start, start + length) of a column chunk within its table
// of `file_size` bytes (its dictionary page first); none when the footer
// places it outside the table.
std::optional<std::pair<uint64_t, uint64_t>> chunk_span(const parquet::ColumnChunkMetaData& chunk, uint64_t file_size) {
  int64_t start = chunk.data_page_offset();
  if (chunk.has_dictionary_page() && chunk.dictionary_page_offset() > 0) {
    start = std::min(start, chunk.dictionary_page_offset());
  }
  const int64_t length = chunk.total_compressed_size();
  if (start < 0 || length <= 0 || static_cast<uint64_t>(start) > file_size ||
      static_cast<uint64_t>(length) > file_size - static_cast<uint64_t>(start)) {
    return std::nullopt;
  }
  return std::pair{static_cast<uint64_t>(start), static_cast<uint64_t>(length)};
}

// Whether the decoded pages of one overflow chunk (`bytes`, the chunk's
// own) may hold a stored null: the text of the dictionary page and of
// plainly encoded data pages is searched (with their length prefixes and
// levels, which can only add a false alarm); the indices of
// dictionary-coded pages hold no text. None when a page does not decode
// here.
std::optional<bool> chunk_may_hold_null(std::shared_ptr<arrow::Buffer> bytes, const parquet::ColumnChunkMetaData& chunk) {
  auto pages = decoded_chunk_page_list(std::move(bytes), chunk,
                                       node_table_decode_properties().page_checksum_verification());
  if (!pages) return std::nullopt;
  for (const auto& page : *pages) {
    bool text = true;
    if (page->type() == parquet::PageType::DICTIONARY_PAGE) {
      const auto encoding = static_cast<const parquet::DictionaryPage&>(*page).encoding();
      if (encoding != parquet::Encoding::PLAIN && encoding != parquet::Encoding::PLAIN_DICTIONARY) return std::nullopt;
    } else {
      // Texts split by another encoding (a delta of prefixes, say) could
      // hide a "null" from the search.
      const auto encoding = static_cast<const parquet::DataPage&>(*page).encoding();
      if (encoding != parquet::Encoding::PLAIN && encoding != parquet::Encoding::RLE_DICTIONARY &&
          encoding != parquet::Encoding::PLAIN_DICTIONARY) {
        return std::nullopt;
      }
      text = encoding == parquet::Encoding::PLAIN;
    }
    if (text && memmem(page->data(), static_cast<size_t>(page->size()), "null", 4) != nullptr) return true;
  }
  return false;
}

// Whether the side-car of `table` may fall short of what the table holds:
// when it is of a layout that leaves names held only as nulls unlisted and
// some overflow object may hold a stored null (a name whose value is null
// is a column of its own; any "null" in the stored text counts, wherever
// it stands), or when the table
// declares a Float32 column (the side-car keeps the value written, the
// column its rounding). The answer is kept in the cache's memo per table;
// none when the table does not read so. A table the byte cache does not
// hold and that lookups read by ranges is read by its footer and overflow
// chunks alone: the scan reads the rest from its columns and side-car.
std::optional<bool> side_car_falls_short(const Snapshot& snapshot, const SstDescriptor& table) {
  auto path = snapshot.sst_object_path(table.path);
  if (!path.ok()) return std::nullopt;
  SstCache* cache = snapshot.sst_cache().get();
  if (cache != nullptr) {
    if (std::shared_ptr<const bool> known = cache->side_car_short_memo.get(*path)) return *known;
  }
  SharedBytes bytes = cache != nullptr ? cache->lookup(*path) : nullptr;
  std::optional<Snapshot::NodeTableFooter> footer;
  std::shared_ptr<const parquet::FileMetaData> metadata;
  std::vector<core::PropertyDefRepr> properties;
  if (!bytes && table.size_bytes >= snapshot.ranged_read_threshold()) {
    auto opened = snapshot.node_table_footer(table);
    if (!opened.ok()) return std::nullopt;
    footer = std::move(opened).value();
    metadata = footer->metadata;
    properties = footer->written->properties;
  } else {
    if (!bytes) {
      auto fetched = snapshot.fetch_object_cached(table);
      if (!fetched.ok()) return std::nullopt;
      bytes = std::move(fetched).value();
    }
    auto def = snapshot.table_label_def(table, bytes);
    if (!def.ok()) return std::nullopt;
    properties = def->properties;
    auto parsed = node_table_metadata(table.path, bytes);
    if (!parsed.ok()) return std::nullopt;
    metadata = std::move(parsed).value();
  }
  const bool rounded = std::any_of(properties.begin(), properties.end(), [](const core::PropertyDefRepr& p) {
    return p.data_type.kind == core::DataType::Kind::kFloat32;
  });
  // A side-car that lists the names held only as nulls answers for them
  // (as untyped, which the scan refuses): no overflow object is searched.
  if (rounded || typed_columns_list_every_name(snapshot, table)) {
    if (cache != nullptr) cache->side_car_short_memo.insert(*path, std::make_shared<const bool>(rounded));
    return rounded;
  }
  const int column = metadata->schema()->ColumnIndex(std::string(kOverflowColumn));
  if (column < 0) return std::nullopt;
  const int groups = metadata->num_row_groups();
  const uint64_t file_size = bytes ? bytes->size() : table.size_bytes;
  std::atomic<bool> found{false};
  std::atomic<bool> unread{false};
  run_scan_tasks(
      static_cast<size_t>(groups), [] { return 0; },
      [&](int, size_t group) {
        if (found.load(std::memory_order_relaxed) || unread.load(std::memory_order_relaxed)) return;
        std::optional<bool> held;
        try {  // Parquet's metadata accessors throw on what they cannot read
          auto chunk = metadata->RowGroup(static_cast<int>(group))->ColumnChunk(column);
          if (auto span = chunk_span(*chunk, file_size)) {
            std::shared_ptr<arrow::Buffer> piece;
            if (bytes) {
              piece = std::make_shared<arrow::Buffer>(reinterpret_cast<const uint8_t*>(bytes->data()) + span->first,
                                                      static_cast<int64_t>(span->second));
            } else if (auto read = fetch_range(footer->range, span->first, span->first + span->second); read.ok()) {
              piece = arrow::Buffer::FromString(std::move(read).value());
            }
            if (piece) held = chunk_may_hold_null(std::move(piece), *chunk);
          }
        } catch (...) {
        }
        if (!held) unread = true;
        else if (*held) found = true;
      },
      cache != nullptr ? &cache->node_scans().threads() : nullptr);
  if (unread.load() && !found.load()) return std::nullopt;
  const bool short_of = rounded || found.load();
  if (cache != nullptr) cache->side_car_short_memo.insert(*path, std::make_shared<const bool>(short_of));
  return short_of;
}

// side_car_falls_short of every node table of the snapshot (in
// all_node_sst_positions order), worked out on a thread of its own while
// the scan reads rows and side-cars: a cold scan's largest read after
// those. Tables without rows are not read.
class SideCarChecks {
 public:
  explicit SideCarChecks(const Snapshot& snapshot) : snapshot_(snapshot) {
    for (size_t position : snapshot.all_node_sst_positions()) tables_.push_back(&snapshot.ssts()[position]);
    answers_.resize(tables_.size());
    try {
      thread_ = std::thread([this] { check_all(); });
    } catch (const std::system_error&) {
      check_all();  // no thread to spare: in line
    }
  }
  SideCarChecks(const SideCarChecks&) = delete;
  SideCarChecks& operator=(const SideCarChecks&) = delete;
  ~SideCarChecks() { wait(); }

  std::optional<bool> of(size_t table) {
    wait();
    return answers_[table];
  }

 private:
  void check_all() {
    for (size_t t = 0; t < tables_.size(); ++t) {
      answers_[t] = tables_[t]->row_count == 0 ? std::optional<bool>(false) : side_car_falls_short(snapshot_, *tables_[t]);
    }
  }
  void wait() {
    if (thread_.joinable()) thread_.join();
  }

  const Snapshot& snapshot_;
  std::vector<const SstDescriptor*> tables_;
  std::vector<std::optional<bool>> answers_;  // written by the thread until joined
  std::thread thread_;
};

// The side-car columns of the node tables (in all_node_sst_positions
// order) whose label index counts nodes of `label`, read on a thread of
// their own while the scan reads the tables' rows: a cold scan's two
// largest reads, from two objects, then overlap. Another table's are read
// when asked for.
class SideCarsAhead {
 public:
  SideCarsAhead(const Snapshot& snapshot, std::string_view label) : snapshot_(snapshot) {
    const auto& ids = snapshot.label_dict().ids();
    const auto label_id = ids.find(label);
    for (size_t position : snapshot.all_node_sst_positions()) {
      const SstDescriptor& table = snapshot.ssts()[position];
      bool holds = false;
      if (label_id != ids.end() && table.label_index) {
        for (const auto& [id, count] : table.label_index->per_label_counts) holds = holds || (id == label_id->second && count > 0);
      }
      tables_.push_back(&table);
      ahead_.push_back(holds);
    }
    columns_.resize(tables_.size());
    try {
      thread_ = std::thread([this] { read_ahead(); });
    } catch (const std::system_error&) {
      std::fill(ahead_.begin(), ahead_.end(), false);  // no thread to spare: each when asked for
    }
  }
  SideCarsAhead(const SideCarsAhead&) = delete;
  SideCarsAhead& operator=(const SideCarsAhead&) = delete;
  ~SideCarsAhead() { wait(); }

  std::optional<TypedTableColumns> take(size_t table) {
    wait();
    if (ahead_[table]) return std::move(columns_[table]);
    return typed_table_columns(snapshot_, *tables_[table]);
  }

 private:
  void read_ahead() {
    for (size_t t = 0; t < tables_.size(); ++t) {
      if (ahead_[t]) columns_[t] = typed_table_columns(snapshot_, *tables_[t]);
    }
  }
  void wait() {
    if (thread_.joinable()) thread_.join();
  }

  const Snapshot& snapshot_;
  std::vector<const SstDescriptor*> tables_;
  std::vector<bool> ahead_;
  std::vector<std::optional<TypedTableColumns>> columns_;  // written by the thread until joined
  std::thread thread_;
};

// The versions of the memtable and of every node table, merged; the
// winners that carry `label` become output rows. False where this reading
// gives no answer.
bool gather_rows(const Snapshot& snapshot, std::string_view label, Gathered& out) {
  // The memtable's versions, committed then staged.
  std::vector<core::NodeId> memory_ids;
  std::vector<uint64_t> memory_lsns;
  std::vector<int64_t> memory_record;  // -1 for a tombstone
  auto walked = snapshot.for_each_mem_entry(true, [&](const MemKey& key, const MemEntry& entry) -> StorageResult<void> {
    VELKOR_ASSIGN_OR_RETURN(std::optional<NodeRecord> record, snapshot.decode_mem_node(key.id, entry));
    memory_ids.push_back(key.id);
    memory_lsns.push_back(entry.lsn);
    memory_record.push_back(record ? static_cast<int64_t>(out.records.size()) : -1);
    if (record) out.records.push_back(std::move(*record));
    return {};
  });
  if (!walked.ok()) return false;

  const core::NameInterner& dictionary = snapshot.label_dict();
  const auto label_id = dictionary.ids().find(label);
  std::vector<Run> runs;
  if (!memory_ids.empty()) runs.push_back(Run{memory_ids.data(), memory_lsns.data(), memory_ids.size(), {}});
  for (size_t position : snapshot.all_node_sst_positions()) {
    TableSource& table = out.tables.emplace_back();
    table.descriptor = &snapshot.ssts()[position];
    NodeTableSource source(snapshot, *table.descriptor);
    auto scan = node_table_scan(source, true, {});
    if (!scan.ok() || !scan->rows->with_ids || scan->rows->size() != table.descriptor->row_count) return false;
    table.rows = std::move(scan->rows);
    for (uint32_t id : table.rows->label_ids) {
      if (id >= dictionary.names().size()) return false;
    }
    if (table.rows->size() > 0) runs.push_back(Run{table.rows->ids.data(), table.rows->lsns.data(), table.rows->size(), {}});
  }
  for (Run& run : runs) run.sort_unless_ascending();

  // Each run's source: the memtable's run comes first when it has one.
  std::vector<uint32_t> run_source;
  if (!memory_ids.empty()) run_source.push_back(kMemorySource);
  for (uint32_t t = 0; t < out.tables.size(); ++t) {
    if (out.tables[t].rows->size() > 0) run_source.push_back(t);
  }
  // Whether each table's rows carry the label when all list the same set.
  std::vector<int8_t> uniform_carries(out.tables.size(), -1);
  auto carries = [&](const TableSource& table, uint32_t row) {
    if (label_id == dictionary.ids().end()) return false;
    std::span<const uint32_t> ids = table.rows->labels_of(row);
    return std::find(ids.begin(), ids.end(), label_id->second) != ids.end();
  };
  for (uint32_t t = 0; t < out.tables.size(); ++t) {
    const TableSource& table = out.tables[t];
    if (table.rows->uniform_labels) uniform_carries[t] = carries(table, 0) ? 1 : 0;
  }
  // Sized for every version at once: grown row by row, a million rows
  // would be moved and their pages touched afresh several times.
  size_t versions = memory_ids.size();
  for (uint32_t t = 0; t < out.tables.size(); ++t) {
    TableSource& table = out.tables[t];
    if (uniform_carries[t] != 0) table.winners.reserve(table.rows->size());
    versions += uniform_carries[t] != 0 ? table.rows->size() : 0;
  }
  out.rows.reserve(versions);
  std::map<std::vector<std::string>, uint32_t> known_sets;
  auto set_of = [&](std::span<const uint32_t> ids) {
    std::vector<std::string> names;
    for (uint32_t id : ids) names.push_back(dictionary.names()[id]);
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return set_index(out, known_sets, std::move(names));
  };
  // One table alone, its ids strictly ascending and every live row of one
  // label set that carries the label: each live row wins, in table order.
  if (runs.size() == 1 && run_source[0] != kMemorySource && runs[0].order.empty() &&
      uniform_carries[run_source[0]] == 1) {
    const uint32_t source = run_source[0];
    TableSource& table = out.tables[source];
    const uint32_t set = set_of(table.rows->label_ids);
    const auto rows = static_cast<uint32_t>(table.rows->size());
    for (uint32_t position = 0; position < rows; ++position) {
      if (table.rows->tombstones[position] != 0) continue;
      table.winners.push_back(position);
      out.rows.push_back(OutRow{source, position, set});
    }
    return true;
  }
  // The last set met, for runs of rows that list the same one.
  uint32_t last_set = UINT32_MAX;
  std::span<const uint32_t> last_ids;
  merge_runs(runs, [&](size_t run, uint32_t position) {
    const uint32_t source = run_source[run];
    if (source == kMemorySource) {
      const int64_t record = memory_record[position];
      if (record < 0 || !out.records[static_cast<size_t>(record)].has_label(label)) return;
      const NodeRecord& kept = out.records[static_cast<size_t>(record)];
      if (last_set == UINT32_MAX || !std::equal(kept.labels.begin(), kept.labels.end(),
                                                out.label_sets[last_set].begin(), out.label_sets[last_set].end())) {
        last_set = set_index(out, known_sets, std::vector<std::string>(kept.labels.begin(), kept.labels.end()));
        last_ids = {};
      }
      out.rows.push_back(OutRow{kMemorySource, static_cast<uint32_t>(record), last_set});
      return;
    }
    TableSource& table = out.tables[source];
    if (table.rows->tombstones[position] != 0) return;
    if (uniform_carries[source] == 0 || (uniform_carries[source] < 0 && !carries(table, position))) return;
    std::span<const uint32_t> ids = table.rows->labels_of(position);
    if (last_set == UINT32_MAX || last_ids.data() == nullptr ||
        !std::equal(ids.begin(), ids.end(), last_ids.begin(), last_ids.end())) {
      last_set = set_of(ids);
      last_ids = ids;
    }
    table.winners.push_back(position);
    out.rows.push_back(OutRow{source, position, last_set});
  });
  return true;
}

// The side-car columns of every table that holds output rows, checked to
// answer for all its properties.
bool read_table_columns(Gathered& out, SideCarsAhead& ahead, SideCarChecks& checks) {
  for (size_t t = 0; t < out.tables.size(); ++t) {
    TableSource& table = out.tables[t];
    if (table.winners.empty()) continue;
    const SstDescriptor& descriptor = *table.descriptor;
    if (descriptor.schema_version_min != descriptor.schema_version_max ||
        descriptor.schema_version_max > kInt64Max) {
      return false;
    }
    table.typed = ahead.take(t);
    if (!table.typed || !table.typed->untyped.empty() || static_cast<uint64_t>(table.typed->rows) != descriptor.row_count) {
      return false;
    }
    std::optional<bool> short_of = checks.of(t);
    if (!short_of || *short_of) return false;
  }
  return true;
}

// A side-car column read as a reader of single rows.
class TypedCells {
 public:
  explicit TypedCells(const TypedColumnValues& column) : column_(column) {
    if (column.coded) return;
    const arrow::ChunkedArray& chunks = *column.values;
    int64_t start = 0;
    for (int c = 0; c < chunks.num_chunks(); ++c) {
      starts_.push_back(start);
      start += chunks.chunk(c)->length();
      if (c + 1 < chunks.num_chunks() && chunks.chunk(c)->length() != kTypedChunkRows) uniform_ = false;
    }
  }
  // The chunk holding `row` and the row's place in it; chunk null where the
  // row holds no value.
  std::pair<const arrow::Array*, int64_t> find(uint32_t row) const {
    const arrow::ChunkedArray& chunks = *column_.values;
    if (column_.coded) {
      const uint32_t code = column_.codes[row];
      if (code == 0) return {nullptr, 0};
      return {chunks.chunk(0).get(), static_cast<int64_t>(code - 1)};
    }
    auto [array, local] = chunk_of(row);
    if (array->IsNull(local)) return {nullptr, 0};
    return {array, local};
  }
  // A plain column's chunk holding `row`, and the row's place in it.
  std::pair<const arrow::Array*, int64_t> chunk_of(uint32_t row) const {
    size_t chunk = 0;
    if (uniform_) {
      chunk = row / kTypedChunkRows;
    } else {
      chunk = static_cast<size_t>(std::upper_bound(starts_.begin(), starts_.end(), static_cast<int64_t>(row)) -
                                  starts_.begin()) - 1;
    }
    return {column_.values->chunk(static_cast<int>(chunk)).get(), static_cast<int64_t>(row) - starts_[chunk]};
  }
  bool coded() const { return column_.coded; }
  const TypedColumnValues& column() const { return column_; }
  bool any_of(std::span<const uint32_t> rows) const {
    for (uint32_t row : rows) {
      if (find(row).first != nullptr) return true;
    }
    return false;
  }

 private:
  const TypedColumnValues& column_;
  std::vector<int64_t> starts_;
  bool uniform_ = true;
};

Kind kind_of_type(arrow::Type::type type) {
  switch (type) {
    case arrow::Type::BOOL: return Kind::kBool;
    case arrow::Type::INT64: return Kind::kI64;
    case arrow::Type::DOUBLE: return Kind::kF64;
    case arrow::Type::STRING: return Kind::kStr;
    default: return Kind::kMap;  // not built here
  }
}

bool built_here(Kind kind) {
  return kind == Kind::kBool || kind == Kind::kI64 || kind == Kind::kF64 || kind == Kind::kStr;
}

// One property column to build: its kind, and per table slot its cells
// (null where the table holds no value of it).
struct PropertyPlan {
  std::string name;
  Kind kind = Kind::kNull;
  bool several = false;  // values of several kinds, or of one not built here
  std::vector<std::unique_ptr<TypedCells>> cells;  // per table slot
};

// The property columns: every name some output row holds, with its one
// kind. False where a column cannot be built here.
bool plan_properties(const Gathered& in, std::vector<PropertyPlan>& plans) {
  std::map<std::string, PropertyPlan> by_name;
  auto note = [&](const std::string& name, Kind kind) -> PropertyPlan& {
    PropertyPlan& plan = by_name[name];
    if (plan.name.empty()) plan.name = name;
    if (kind == Kind::kNull) return plan;
    if (!built_here(kind) || (plan.kind != Kind::kNull && plan.kind != kind)) plan.several = true;
    plan.kind = kind;
    return plan;
  };
  for (const OutRow& row : in.rows) {
    if (row.source != kMemorySource) continue;
    for (const auto& [name, value] : in.records[row.index].properties) note(name, value.kind());
  }
  for (size_t t = 0; t < in.tables.size(); ++t) {
    const TableSource& table = in.tables[t];
    if (table.winners.empty()) continue;
    for (size_t c = 0; c < table.typed->names.size(); ++c) {
      auto cells = std::make_unique<TypedCells>(table.typed->columns[c]);
      if (!cells->any_of(table.winners)) continue;
      PropertyPlan& plan = note(table.typed->names[c], kind_of_type(table.typed->columns[c].values->type()->id()));
      plan.cells.resize(in.tables.size());
      plan.cells[t] = std::move(cells);
    }
  }
  for (auto& [name, plan] : by_name) {
    // A name held only as stored nulls is a column of null type.
    if (plan.several || plan.kind == Kind::kNull) return false;
    plan.cells.resize(in.tables.size());
    plans.push_back(std::move(plan));
  }
  return true;
}

// Row `row`'s value of a property: a record's value of the column's kind,
// else the side-car cell (array and index) that holds it; neither for a
// null.
struct PropertyCell {
  const core::PropertyValue* value = nullptr;
  const arrow::Array* array = nullptr;
  int64_t index = 0;
};

PropertyCell cell_of(const Gathered& in, const PropertyPlan& plan, int64_t row) {
  const OutRow& at = in.rows[static_cast<size_t>(row)];
  if (at.source == kMemorySource) {
    const core::PropertyMap& properties = in.records[at.index].properties;
    auto found = properties.find(plan.name);
    if (found == properties.end() || found->second.kind() != plan.kind) return {};
    return PropertyCell{&found->second, nullptr, 0};
  }
  const TypedCells* cells = plan.cells[at.source].get();
  if (cells == nullptr) return {};
  auto [array, index] = cells->find(at.index);
  return PropertyCell{nullptr, array, index};
}

// The property's values of the output rows [begin, begin + rows), one by
// one.
arrow::Result<std::shared_ptr<arrow::Array>> build_property(const Gathered& in, const PropertyPlan& plan, int64_t begin,
                                                            int64_t rows) {
  switch (plan.kind) {
    case Kind::kBool:
      return bool_column(rows, [&](int64_t row, bool& value) {
        PropertyCell cell = cell_of(in, plan, begin + row);
        if (cell.value != nullptr) value = *cell.value->get_if<bool>();
        else if (cell.array != nullptr) value = static_cast<const arrow::BooleanArray&>(*cell.array).Value(cell.index);
        return cell.value != nullptr || cell.array != nullptr;
      });
    case Kind::kI64:
      return word_column<int64_t>(rows, [&](int64_t row, int64_t& value) {
        PropertyCell cell = cell_of(in, plan, begin + row);
        if (cell.value != nullptr) value = *cell.value->get_if<int64_t>();
        else if (cell.array != nullptr) value = static_cast<const arrow::Int64Array&>(*cell.array).Value(cell.index);
        return cell.value != nullptr || cell.array != nullptr;
      });
    case Kind::kF64:
      return word_column<double>(rows, [&](int64_t row, double& value) {
        PropertyCell cell = cell_of(in, plan, begin + row);
        if (cell.value != nullptr) value = *cell.value->get_if<double>();
        else if (cell.array != nullptr) value = static_cast<const arrow::DoubleArray&>(*cell.array).Value(cell.index);
        return cell.value != nullptr || cell.array != nullptr;
      });
    default:
      return text_column(rows, [&](int64_t row, std::string_view& text) {
        PropertyCell cell = cell_of(in, plan, begin + row);
        if (cell.value != nullptr) text = *cell.value->get_if<std::string>();
        else if (cell.array != nullptr) text = static_cast<const arrow::StringArray&>(*cell.array).GetView(cell.index);
        return cell.value != nullptr || cell.array != nullptr;
      });
  }
}

// A run of output rows that are consecutive rows of one table (or
// memtable records, source kMemorySource), in output order.
struct Span {
  uint32_t source = 0;
  uint32_t first_row = 0;  // the table's row of the span's first output row
  int64_t begin = 0;       // its first output row
  int64_t rows = 0;
};

std::vector<Span> spans_of(const Gathered& in) {
  std::vector<Span> spans;
  for (size_t at = 0; at < in.rows.size(); ++at) {
    const OutRow& row = in.rows[at];
    if (!spans.empty()) {
      Span& last = spans.back();
      const bool follows = row.source == kMemorySource
                               ? last.source == kMemorySource
                               : last.source == row.source && last.first_row + last.rows == row.index;
      if (follows) {
        ++last.rows;
        continue;
      }
    }
    spans.push_back(Span{row.source, row.source == kMemorySource ? 0 : row.index, static_cast<int64_t>(at), 1});
  }
  return spans;
}

// Fewer rows per span on average than this, and the columns are gathered
// row by row: slices that short would cost more than copying their values.
constexpr int64_t kLeastRowsPerSpan = 1024;

// Whether the property columns are handed on as slices of the side-car's
// arrays where the output takes a table's rows in a run. On by default;
// VELKOR_LABEL_ARROW_SLICES=0 gathers every value row by row.
bool slices_allowed() {
  const char* value = std::getenv("VELKOR_LABEL_ARROW_SLICES");
  return value == nullptr || std::string_view(value) != "0";
}

// A coded side-car column's values of the table rows [first, first + rows),
// written out through its dictionary.
arrow::Result<std::shared_ptr<arrow::Array>> decoded_run(Kind kind, const TypedColumnValues& column, uint32_t first,
                                                         int64_t rows) {
  const arrow::Array& dictionary = *column.values->chunk(0);
  const uint32_t* codes = column.codes.data() + first;
  switch (kind) {
    case Kind::kBool:
      return bool_column(rows, [&](int64_t row, bool& value) {
        if (codes[row] == 0) return false;
        value = static_cast<const arrow::BooleanArray&>(dictionary).Value(codes[row] - 1);
        return true;
      });
    case Kind::kI64:
      return word_column<int64_t>(rows, [&](int64_t row, int64_t& value) {
        if (codes[row] == 0) return false;
        value = static_cast<const arrow::Int64Array&>(dictionary).Value(codes[row] - 1);
        return true;
      });
    case Kind::kF64:
      return word_column<double>(rows, [&](int64_t row, double& value) {
        if (codes[row] == 0) return false;
        value = static_cast<const arrow::DoubleArray&>(dictionary).Value(codes[row] - 1);
        return true;
      });
    default:
      return text_column(rows, [&](int64_t row, std::string_view& text) {
        if (codes[row] == 0) return false;
        text = static_cast<const arrow::StringArray&>(dictionary).GetView(codes[row] - 1);
        return true;
      });
  }
}

// The property's column over the spans: a table's run as slices of its
// side-car arrays (a coded column's values written out), memtable records
// and a table without the property as values built for the run.
arrow::Result<std::shared_ptr<arrow::ChunkedArray>> sliced_property(const Gathered& in, const PropertyPlan& plan,
                                                                    const std::vector<Span>& spans) {
  std::shared_ptr<arrow::DataType> type;
  switch (plan.kind) {
    case Kind::kBool: type = arrow::boolean(); break;
    case Kind::kI64: type = arrow::int64(); break;
    case Kind::kF64: type = arrow::float64(); break;
    default: type = arrow::utf8(); break;
  }
  arrow::ArrayVector pieces;
  for (const Span& span : spans) {
    const TypedCells* cells = span.source == kMemorySource ? nullptr : plan.cells[span.source].get();
    if (span.source != kMemorySource && cells == nullptr) {
      ARROW_ASSIGN_OR_RAISE(auto nulls, arrow::MakeArrayOfNull(type, span.rows, output_pool()));
      pieces.push_back(std::move(nulls));
      continue;
    }
    if (cells != nullptr && cells->coded()) {
      ARROW_ASSIGN_OR_RAISE(auto built, decoded_run(plan.kind, cells->column(), span.first_row, span.rows));
      pieces.push_back(std::move(built));
      continue;
    }
    if (cells == nullptr) {
      ARROW_ASSIGN_OR_RAISE(auto built, build_property(in, plan, span.begin, span.rows));
      pieces.push_back(std::move(built));
      continue;
    }
    int64_t row = span.first_row;
    const int64_t end = row + span.rows;
    while (row < end) {
      auto [chunk, local] = cells->chunk_of(static_cast<uint32_t>(row));
      const int64_t take = std::min(end - row, chunk->length() - local);
      pieces.push_back(chunk->Slice(local, take));
      row += take;
    }
  }
  return std::make_shared<arrow::ChunkedArray>(std::move(pieces), type);
}

// The fixed columns, by their place: 0 id, 1 label, 2 labels, 3 lsn,
// 4 schema_version.
constexpr size_t kFixedColumns = 5;

const core::NodeId& id_of(const Gathered& in, const OutRow& row) {
  if (row.source == kMemorySource) return in.records[row.index].id;
  return in.tables[row.source].rows->ids[row.index];
}

// The ids of the output rows [begin, begin + rows) as text.
arrow::Result<std::shared_ptr<arrow::Array>> id_column(const Gathered& in, int64_t begin, int64_t rows) {
  constexpr auto kText = static_cast<int64_t>(core::NodeId::kTextSize);
  if (rows * kText > std::numeric_limits<int32_t>::max()) return arrow::Status::CapacityError("ids past 2 GiB");
  ARROW_ASSIGN_OR_RAISE(std::shared_ptr<arrow::Buffer> offsets, arrow::AllocateBuffer((rows + 1) * sizeof(int32_t), output_pool()));
  ARROW_ASSIGN_OR_RAISE(std::shared_ptr<arrow::Buffer> data, arrow::AllocateBuffer(rows * kText, output_pool()));
  auto* offset = reinterpret_cast<int32_t*>(offsets->mutable_data());
  char* text = reinterpret_cast<char*>(data->mutable_data());
  for (int64_t row = 0; row < rows; ++row) {
    offset[row] = static_cast<int32_t>(row * kText);
    core::write_node_id(id_of(in, in.rows[static_cast<size_t>(begin + row)]), text + row * kText);
  }
  offset[rows] = static_cast<int32_t>(rows * kText);
  return std::make_shared<arrow::StringArray>(rows, std::move(offsets), std::move(data));
}

// list<item: string>: each row's label set, every name a value of the
// child column, written in one pass from each set's sizes.
arrow::Result<std::shared_ptr<arrow::Array>> labels_column(const Gathered& in) {
  const auto rows = static_cast<int64_t>(in.rows.size());
  std::vector<int64_t> set_bytes(in.label_sets.size(), 0);
  for (size_t set = 0; set < in.label_sets.size(); ++set) {
    for (const std::string& name : in.label_sets[set]) set_bytes[set] += static_cast<int64_t>(name.size());
  }
  int64_t names = 0;
  int64_t bytes = 0;
  for (const OutRow& row : in.rows) {
    names += static_cast<int64_t>(in.label_sets[row.label_set].size());
    bytes += set_bytes[row.label_set];
  }
  if (names > std::numeric_limits<int32_t>::max() || bytes > std::numeric_limits<int32_t>::max()) {
    return arrow::Status::CapacityError("labels past 2^31");
  }
  ARROW_ASSIGN_OR_RAISE(std::shared_ptr<arrow::Buffer> offsets, arrow::AllocateBuffer((rows + 1) * sizeof(int32_t), output_pool()));
  ARROW_ASSIGN_OR_RAISE(std::shared_ptr<arrow::Buffer> name_offsets,
                        arrow::AllocateBuffer((names + 1) * sizeof(int32_t), output_pool()));
  ARROW_ASSIGN_OR_RAISE(std::shared_ptr<arrow::Buffer> data, arrow::AllocateBuffer(bytes, output_pool()));
  auto* offset = reinterpret_cast<int32_t*>(offsets->mutable_data());
  auto* name_offset = reinterpret_cast<int32_t*>(name_offsets->mutable_data());
  char* text = reinterpret_cast<char*>(data->mutable_data());
  int32_t name = 0;
  int32_t at = 0;
  for (int64_t row = 0; row < rows; ++row) {
    offset[row] = name;
    for (const std::string& label : in.label_sets[in.rows[static_cast<size_t>(row)].label_set]) {
      name_offset[name++] = at;
      std::memcpy(text + at, label.data(), label.size());
      at += static_cast<int32_t>(label.size());
    }
  }
  offset[rows] = name;
  name_offset[names] = at;
  auto child = std::make_shared<arrow::StringArray>(names, std::move(name_offsets), std::move(data));
  return std::make_shared<arrow::ListArray>(arrow::list(arrow::utf8()), rows, std::move(offsets), std::move(child));
}

arrow::Result<std::shared_ptr<arrow::Array>> build_fixed(const Gathered& in, size_t column) {
  const auto rows = static_cast<int64_t>(in.rows.size());
  switch (column) {
    case 0: return id_column(in, 0, rows);
    case 1:
      return text_column(rows, [&](int64_t row, std::string_view& text) {
        const std::vector<std::string>& set = in.label_sets[in.rows[static_cast<size_t>(row)].label_set];
        text = set.empty() ? std::string_view() : std::string_view(set.front());
        return true;
      });
    case 2: return labels_column(in);
    default: {
      bool fits = true;
      auto built = word_column<int64_t>(rows, [&](int64_t row, int64_t& value) {
        const OutRow& at = in.rows[static_cast<size_t>(row)];
        uint64_t number = 0;
        if (at.source == kMemorySource) {
          const NodeRecord& record = in.records[at.index];
          number = column == 3 ? record.lsn : record.schema_version;
        } else {
          const TableSource& table = in.tables[at.source];
          number = column == 3 ? table.rows->lsns[at.index] : table.descriptor->schema_version_max;
        }
        fits = fits && number <= kInt64Max;
        value = static_cast<int64_t>(number);
        return true;
      });
      if (!fits) return arrow::Status::Invalid("a number beyond int64");
      return built;
    }
  }
}

}  // namespace

// Rows per piece of the id column, which is written in pieces on several
// threads: its text is the table's largest column.
constexpr int64_t kIdPieceRows = 1 << 18;

bool export_label_table(const Snapshot& snapshot, std::string_view label, ArrowArrayStream* stream) {
  SideCarChecks checks(snapshot);
  SideCarsAhead ahead(snapshot, label);
  Gathered in;
  if (!gather_rows(snapshot, label, in) || in.rows.empty() || !read_table_columns(in, ahead, checks)) return false;
  std::vector<PropertyPlan> plans;
  if (!plan_properties(in, plans)) return false;

  const auto rows = static_cast<int64_t>(in.rows.size());
  std::vector<Span> spans;
  if (slices_allowed()) {
    spans = spans_of(in);
    if (static_cast<int64_t>(spans.size()) > std::max<int64_t>(1, rows / kLeastRowsPerSpan)) spans.clear();
  }
  core::profile::record(spans.empty() ? "label_arrow.gathered" : "label_arrow.sliced", 0);

  // Tasks: the id column's pieces, the other fixed columns, the properties.
  const size_t id_pieces = static_cast<size_t>((rows + kIdPieceRows - 1) / kIdPieceRows);
  const size_t width = kFixedColumns + plans.size();
  std::vector<arrow::ArrayVector> pieces(width);
  pieces[0].resize(id_pieces);
  std::vector<std::shared_ptr<arrow::ChunkedArray>> columns(width);
  std::atomic<bool> failed{false};
  const std::shared_ptr<SstCache>& cache = snapshot.sst_cache();
  run_scan_tasks(
      id_pieces + width - 1, [] { return 0; },
      [&](int, size_t task) {
        if (task < id_pieces) {
          const int64_t begin = static_cast<int64_t>(task) * kIdPieceRows;
          auto built = id_column(in, begin, std::min(kIdPieceRows, rows - begin));
          if (built.ok()) pieces[0][task] = std::move(built).ValueUnsafe();
          else failed = true;
          return;
        }
        const size_t column = task - id_pieces + 1;
        if (column >= kFixedColumns && !spans.empty()) {
          auto sliced = sliced_property(in, plans[column - kFixedColumns], spans);
          if (sliced.ok()) columns[column] = std::move(sliced).ValueUnsafe();
          else failed = true;
          return;
        }
        auto built = column < kFixedColumns ? build_fixed(in, column)
                                            : build_property(in, plans[column - kFixedColumns], 0, rows);
        if (built.ok()) pieces[column].push_back(std::move(built).ValueUnsafe());
        else failed = true;
      },
      cache ? &cache->node_scans().threads() : nullptr);
  if (failed.load()) return false;
  std::vector<std::shared_ptr<arrow::Field>> fields;
  const char* const fixed_names[kFixedColumns] = {"id", "label", "labels", "lsn", "schema_version"};
  for (size_t c = 0; c < width; ++c) {
    if (!columns[c]) columns[c] = std::make_shared<arrow::ChunkedArray>(std::move(pieces[c]));
    fields.push_back(arrow::field(c < kFixedColumns ? fixed_names[c] : plans[c - kFixedColumns].name, columns[c]->type()));
  }
  auto table = arrow::Table::Make(arrow::schema(std::move(fields)), std::move(columns), rows);
  auto reader = std::make_shared<arrow::TableBatchReader>(table);
  return arrow::ExportRecordBatchReader(std::move(reader), stream).ok();
}

}  // namespace velkor::storage
