// Snapshot::scan_first_nodes: the first nodes of a label scan without
// reading the whole label. The versions of the memtable and of every row
// group of every node table are merged as sorted streams, one id at a time
// in ascending order; a row group joins the merge only once the merge
// reaches its lower id bound, so an id is resolved only after every version
// of it has joined. A group is read from the decoded-group cache when it is
// there, otherwise a page of rows at a time (its rows checked to ascend from
// its bound), and rows are decoded one by one as the merge passes them.
//
// Whatever this path cannot read the same way (no byte cache, a table or
// group that does not open or read, a row that does not decode) sends the
// scan to the whole-label read, whose first records (or error) are then
// the answer.
#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <numeric>
#include <set>
#include <tuple>

#include <parquet/metadata.h>
#include <parquet/statistics.h>

#include "storage/read/node_batch_columns.h"
#include "storage/read/read_deadline.h"
#include "storage/read/snapshot.h"
#include "storage/read/written_label_def.h"
#include "storage/sst/node_group_stream.h"
#include "storage/sst/node_sst_schema.h"
#include "storage/sst/node_table_range_reader.h"
#include "storage/sst/positional_file.h"
#include "storage/sst/row_group_selection.h"
#include "storage/sst/table_validation.h"

namespace velkor::storage {
namespace {

using NameSet = std::set<std::string, std::less<>>;
// Where a version stands in the whole scan's merge order (source, row
// group, batch): on equal LSNs the version merged first wins.
using MergeRank = std::tuple<uint64_t, uint64_t, uint64_t, uint64_t>;

// id < bound, as row group bounds compare (unsigned bytes, a shorter bound
// that is a prefix counting as smaller).
bool below(const core::NodeId& id, const std::string& bound) {
  const size_t n = std::min<size_t>(bound.size(), core::NodeId::kSize);
  const int c = std::memcmp(id.data(), bound.data(), n);
  if (c != 0) return c < 0;
  return bound.size() > core::NodeId::kSize;
}

void project(core::PropertyMap& properties, const NameSet& names) {
  for (auto it = properties.begin(); it != properties.end();) {
    it = names.contains(it->first) ? std::next(it) : properties.erase(it);
  }
}

// What the scan asks of each version besides being the newest.
struct ScanAsk {
  const NameSet* names = nullptr;  // null: every property
  std::span<const PropertyPredicate> predicates;
};

// One stream of versions in ascending id order: rows that did not arrive
// sorted are visited through a stable sort of their positions, so equal ids
// keep their row order. A stream may come in segments (see StreamRun).
class VersionRun {
 public:
  virtual ~VersionRun() = default;

  bool done() const { return cursor_ >= size_; }
  const core::NodeId& head_id() const { return id_at(row()); }
  uint64_t head_lsn() const { return lsn_at(row()); }
  MergeRank head_rank() const {
    auto rank = rank_;
    std::get<3>(rank) = row();
    return rank;
  }
  // The head's version as the whole scan would merge it: nothing for a
  // tombstone or a version failing the predicates.
  virtual StorageResult<std::optional<NodeRecord>> head_version(const ScanAsk& ask) const = 0;
  // Moves past the head; false when the stream cannot go on as the merge
  // needs it (the scan then reads the whole label instead).
  virtual bool advance() {
    ++cursor_;
    return true;
  }

 protected:
  VersionRun(size_t size, MergeRank rank) : size_(size), rank_(rank) {}

  // Called by a subclass whose rows may arrive unsorted, once its ids can
  // be read.
  void order_rows() {
    for (size_t i = 1; i < size_; ++i) {
      if (id_at(i) < id_at(i - 1)) {
        order_.resize(size_);
        std::iota(order_.begin(), order_.end(), 0);
        std::stable_sort(order_.begin(), order_.end(), [&](size_t a, size_t b) { return id_at(a) < id_at(b); });
        return;
      }
    }
  }
  // The next `size` rows (already ascending), ranked after the last ones.
  void start_segment(size_t size) {
    size_ = size;
    cursor_ = 0;
    order_.clear();
    ++std::get<2>(rank_);
  }
  size_t row() const { return order_.empty() ? cursor_ : order_[cursor_]; }
  virtual const core::NodeId& id_at(size_t row) const = 0;
  virtual uint64_t lsn_at(size_t row) const = 0;

 private:
  size_t size_;
  MergeRank rank_;
  std::vector<size_t> order_;
  size_t cursor_ = 0;
};

class MemRun final : public VersionRun {
 public:
  struct Entry {
    core::NodeId id;
    uint64_t lsn = 0;
    const MemEntry* entry = nullptr;
  };
  MemRun(const Snapshot& snapshot, std::vector<Entry> entries, uint64_t source)
      : VersionRun(entries.size(), MergeRank{source, 0, 0, 0}), snapshot_(snapshot), entries_(std::move(entries)) {
    order_rows();
  }

  StorageResult<std::optional<NodeRecord>> head_version(const ScanAsk& ask) const override {
    const Entry& e = entries_[row()];
    VELKOR_ASSIGN_OR_RETURN(std::optional<NodeRecord> record, snapshot_.decode_mem_node(e.id, *e.entry));
    if (record && !matches_all_predicates(record->properties, ask.predicates)) record.reset();
    if (record && ask.names != nullptr) project(record->properties, *ask.names);
    return record;
  }

 private:
  const core::NodeId& id_at(size_t row) const override { return entries_[row].id; }
  uint64_t lsn_at(size_t row) const override { return entries_[row].lsn; }

  const Snapshot& snapshot_;
  std::vector<Entry> entries_;
};

// Table rows are projected before the predicates test them, as the whole
// scan's table read does.
StorageResult<std::optional<NodeRecord>> tested(NodeRecord record, const ScanAsk& ask) {
  if (!matches_all_predicates(record.properties, ask.predicates)) return std::optional<NodeRecord>();
  return std::optional<NodeRecord>(std::move(record));
}

// One decoded batch of a table: its ids copied out, rows decoded one by one.
struct TableBatch {
  std::shared_ptr<arrow::RecordBatch> batch;
  NodeBatchColumns columns;
  std::vector<core::NodeId> ids;

  static std::optional<TableBatch> of(std::shared_ptr<arrow::RecordBatch> batch) {
    auto columns = node_batch_columns(*batch, false);
    if (!columns.ok()) return std::nullopt;
    TableBatch out{std::move(batch), *columns, {}};
    out.ids.reserve(static_cast<size_t>(out.batch->num_rows()));
    for (int64_t row = 0; row < out.batch->num_rows(); ++row) out.ids.push_back(out.columns.id(row));
    return out;
  }
};

// Where a table's rows are decoded.
struct TableContext {
  const core::LabelDef& def;
  LabelNames dictionary;
  std::string_view scope;

  StorageResult<std::optional<NodeRecord>> version(const TableBatch& table, size_t row, const ScanAsk& ask) const {
    const auto at = static_cast<int64_t>(row);
    if (table.columns.tombstone->Value(at)) return std::optional<NodeRecord>();
    VELKOR_ASSIGN_OR_RETURN(NodeRecord record,
                            decode_table_row(*table.batch, table.columns, at, def, ask.names, false, dictionary, scope));
    return tested(std::move(record), ask);
  }
};

// One batch of a row group decoded whole.
class BatchRun final : public VersionRun {
 public:
  BatchRun(TableBatch batch, bool sorted, TableContext context, MergeRank rank)
      : VersionRun(batch.ids.size(), rank), batch_(std::move(batch)), context_(context) {
    if (!sorted) order_rows();
  }

  StorageResult<std::optional<NodeRecord>> head_version(const ScanAsk& ask) const override {
    return context_.version(batch_, row(), ask);
  }

 private:
  const core::NodeId& id_at(size_t row) const override { return batch_.ids[row]; }
  uint64_t lsn_at(size_t row) const override { return batch_.columns.lsn->Value(static_cast<int64_t>(row)); }

  TableBatch batch_;
  TableContext context_;
};

// A row group nobody decoded yet, read a page of rows at a time as the
// merge reaches them, so that the first records cost a page of each column
// rather than the group. The merge needs the rows ascending and no smaller
// than the group's lower bound; a group that is not so (or does not read)
// ends the stream with a failure.
class StreamRun final : public VersionRun {
 public:
  static constexpr int64_t kBatchRows = 8192;  // the rows of a data page

  StreamRun(NodeGroupStream stream, std::string min, TableContext context, MergeRank rank)
      : VersionRun(0, rank), stream_(std::move(stream)), min_(std::move(min)), context_(context) {}

  // Reads batches until one has rows or the group ends; false on a failure.
  bool fill() {
    while (done() && !ended_) {
      auto next = stream_.next();
      if (!next.ok()) return false;
      if (*next == nullptr) {
        ended_ = true;
        break;
      }
      std::optional<TableBatch> batch = TableBatch::of(std::move(*next));
      if (!batch) return false;
      for (const core::NodeId& id : batch->ids) {
        if (last_ ? id < *last_ : below(id, min_)) return false;
        last_ = id;
      }
      batch_ = std::move(*batch);
      start_segment(batch_.ids.size());
    }
    return true;
  }

  bool advance() override {
    VersionRun::advance();
    return fill();
  }

  StorageResult<std::optional<NodeRecord>> head_version(const ScanAsk& ask) const override {
    return context_.version(batch_, row(), ask);
  }

 private:
  const core::NodeId& id_at(size_t row) const override { return batch_.ids[row]; }
  uint64_t lsn_at(size_t row) const override { return batch_.columns.lsn->Value(static_cast<int64_t>(row)); }

  NodeGroupStream stream_;
  std::string min_;
  TableContext context_;
  TableBatch batch_;
  std::optional<core::NodeId> last_;
  bool ended_ = false;
};

// A row group whose rows an earlier whole-label scan kept decoded.
class ColumnsRun final : public VersionRun {
 public:
  ColumnsRun(std::shared_ptr<const DecodedNodeColumns> columns, MergeRank rank)
      : VersionRun(columns->size(), rank), columns_(std::move(columns)) {
    order_rows();
  }

  StorageResult<std::optional<NodeRecord>> head_version(const ScanAsk& ask) const override {
    if (columns_->live[row()] == 0) return std::optional<NodeRecord>();
    return tested(columns_->record(row(), ask.names), ask);
  }

 private:
  const core::NodeId& id_at(size_t row) const override { return columns_->ids[row]; }
  uint64_t lsn_at(size_t row) const override { return columns_->lsns[row]; }

  std::shared_ptr<const DecodedNodeColumns> columns_;
};

// A node table opened for the scan, and its row groups: held whole
// (`bytes`), or read by ranges (`file` over the footer `metadata`).
struct OpenTable {
  SharedBytes bytes;
  std::shared_ptr<arrow::io::RandomAccessFile> file;
  bool in_pieces = false;  // `file` makes a request per read
  std::shared_ptr<parquet::FileMetaData> metadata;
  core::LabelDef def;
  std::string path;
  std::string scope;
  std::optional<NodeSstReader> reader;
  std::shared_ptr<const std::vector<NodeSstGroup>> groups;
};

// The row groups of a table by its footer, as node_sst_groups lists them.
std::shared_ptr<const std::vector<NodeSstGroup>> groups_of(const parquet::FileMetaData& metadata) {
  try {
    const int column = find_leaf_column(metadata, kNodeIdColumn);
    if (column < 0) return nullptr;
    auto groups = std::make_shared<std::vector<NodeSstGroup>>();
    for (int g = 0; g < metadata.num_row_groups(); ++g) {
      auto group = metadata.RowGroup(g);
      NodeSstGroup& out = groups->emplace_back();
      out.rows = group->num_rows();
      out.decoded_bytes = group->total_byte_size();
      auto stats = group->ColumnChunk(column)->statistics();
      if (stats && stats->HasMinMax()) {
        out.has_bounds = true;
        out.min = stats->EncodeMin();
        out.max = stats->EncodeMax();
      }
    }
    return groups;
  } catch (const std::exception&) {
    return nullptr;
  }
}

// A table read by one ranged get per read the Parquet reader makes, for a
// store whose small reads are cheap: the streams then fetch a piece of each
// column chunk at a time instead of a whole row group.
class RangeGetFile final : public PositionalFile {
 public:
  explicit RangeGetFile(NodeTableRangeReader reader) : reader_(std::move(reader)) {}

  arrow::Result<int64_t> GetSize() override { return static_cast<int64_t>(reader_.file_size); }
  arrow::Result<std::shared_ptr<arrow::Buffer>> ReadAt(int64_t position, int64_t nbytes) override {
    if (position < 0 || nbytes < 0) return arrow::Status::Invalid("negative read range");
    const uint64_t start = std::min<uint64_t>(static_cast<uint64_t>(position), reader_.file_size);
    const uint64_t end = std::min<uint64_t>(start + static_cast<uint64_t>(nbytes), reader_.file_size);
    auto bytes = fetch_range(reader_, start, end);
    if (!bytes.ok()) return arrow::Status::IOError(bytes.error().message());
    return arrow::Buffer::FromString(std::move(*bytes));
  }
  using PositionalFile::ReadAt;

 private:
  NodeTableRangeReader reader_;
};

// A table too large to fetch whole for a few rows, opened by its footer
// alone; the footer is checked against the descriptor and remembered, and
// the written definition worked out, as point lookups of such tables do.
// False when it does not open so.
bool open_by_ranges(const Snapshot& snapshot, const SstDescriptor& descriptor, OpenTable& table) {
  SstCache& cache = *snapshot.sst_cache();
  auto parsed = ObjectPath::parse(table.path);
  if (!parsed.ok()) return false;
  std::shared_ptr<const parquet::FileMetaData> memo = cache.node_reader_memo.get(table.path);
  NodeTableRangeReader range{snapshot.view().ns.store, *parsed, descriptor.size_bytes,
                             std::const_pointer_cast<parquet::FileMetaData>(memo)};
  if (!range.metadata) {
    auto fetched = fetch_node_sst_metadata(range);
    if (!fetched.ok()) return false;
    range.metadata = std::move(*fetched);
  }
  std::shared_ptr<const core::LabelDef> written = cache.written_label_memo.get(table.path);
  if (!written || !memo) {
    auto file_schema = node_table_arrow_schema(*range.metadata);
    if (!file_schema.ok()) return false;
    auto def = written_label_def(**file_schema, label_def_or_empty(snapshot.schema(), descriptor.scope));
    if (!def.ok()) return false;
    if (!memo && !check_node_table(descriptor.path, descriptor, descriptor.size_bytes, *range.metadata,
                                   **file_schema, def->properties)
                      .ok()) {
      return false;
    }
    if (!check_node_table_field_count(table.path, **file_schema, def->properties).ok()) return false;
    written = std::make_shared<const core::LabelDef>(std::move(*def));
    cache.written_label_memo.insert(table.path, written);
  }
  table.groups = groups_of(*range.metadata);
  if (!table.groups) return false;
  if (!memo) cache.node_reader_memo.insert(table.path, range.metadata);
  table.def = *written;
  table.metadata = range.metadata;
  table.in_pieces = range.store->small_reads_are_cheap();
  table.file = table.in_pieces ? std::make_shared<RangeGetFile>(range) : node_table_range_file(range);
  return true;
}

// A row group not yet decoded, by the smallest id it can hold.
struct WaitingGroup {
  std::string min;
  size_t table = 0;
  size_t group = 0;
};

}  // namespace

StorageResult<std::vector<NodeRecord>> Snapshot::scan_first_nodes(std::optional<std::string_view> label,
                                                                  const Projection& projection,
                                                                  std::span<const PropertyPredicate> predicates,
                                                                  size_t limit) const {
  auto whole_scan = [&]() -> StorageResult<std::vector<NodeRecord>> {
    VELKOR_ASSIGN_OR_RETURN(std::vector<NodeRecord> all, scan_nodes(label, projection, predicates));
    if (all.size() > limit) all.erase(all.begin() + static_cast<std::ptrdiff_t>(limit), all.end());
    return all;
  };
  if (!sst_cache_) return whole_scan();
  std::vector<NodeRecord> out;
  if (limit == 0) return out;

  std::optional<NameSet> names;
  if (projection) names.emplace(projection->begin(), projection->end());
  const ScanAsk ask{names ? &*names : nullptr, predicates};

  std::vector<std::unique_ptr<VersionRun>> runs;
  uint64_t source = 0;
  for (const MemMap* map : {view_.memtable.get(), view_.staged_overlay.get()}) {
    if (map == nullptr) continue;
    std::vector<MemRun::Entry> entries;
    for (auto it = map->begin(); it.valid(); it.next()) {
      if (!it.key().is_node()) break;  // node keys sort first
      entries.push_back(MemRun::Entry{it.key().id, it.value().lsn, &it.value()});
    }
    runs.push_back(std::make_unique<MemRun>(*this, std::move(entries), source++));
  }

  // Every node table is opened (and so checked against its descriptor) as
  // the whole scan opens it; only its row groups wait.
  std::deque<OpenTable> tables;
  std::vector<WaitingGroup> waiting;
  for (size_t position : all_node_sst_positions()) {
    const SstDescriptor& descriptor = ssts()[position];
    OpenTable& table = tables.emplace_back();
    VELKOR_TRY(check_read_deadline());
    auto path = sst_object_path(descriptor.path);
    if (!path.ok()) return whole_scan();
    table.path = std::move(*path);
    table.scope = descriptor.scope;
    if (descriptor.size_bytes >= ranged_read_threshold_) table.bytes = sst_cache_->lookup(table.path);
    if (descriptor.size_bytes >= ranged_read_threshold_ && !table.bytes) {
      if (!open_by_ranges(*this, descriptor, table)) return whole_scan();
    } else {
      if (!table.bytes) {
        auto bytes = fetch_object_cached(descriptor);
        if (!bytes.ok()) return whole_scan();
        table.bytes = std::move(*bytes);
      }
      auto def = table_label_def(descriptor, table.bytes);
      if (!def.ok()) return whole_scan();
      table.def = std::move(*def);
      table.groups = node_table_groups(table.path, table.bytes, table.def, table.reader);
      if (!table.groups) return whole_scan();
    }
    for (size_t g = 0; g < table.groups->size(); ++g) {
      const NodeSstGroup& group = (*table.groups)[g];
      waiting.push_back(WaitingGroup{group.has_bounds ? group.min : std::string(), tables.size() - 1, g});
    }
  }
  std::stable_sort(waiting.begin(), waiting.end(),
                   [](const WaitingGroup& a, const WaitingGroup& b) { return a.min < b.min; });

  // Adds the runs of one waiting row group: the rows a whole scan or a
  // lookup already decoded, or a stream; false when it does not read.
  auto open_group = [&](const WaitingGroup& next) -> bool {
    OpenTable& table = tables[next.table];
    const TableContext context{table.def, label_dict().names(), table.scope};
    const MergeRank rank{source + next.table, next.group, 0, 0};
    if (auto decoded = sst_cache_->node_groups().get(decoded_group_key(table.path, next.group))) {
      if (decoded->columns) {
        runs.push_back(std::make_unique<ColumnsRun>(decoded->columns, rank));
        return true;
      }
      for (size_t b = 0; b < decoded->batches.size(); ++b) {
        std::optional<TableBatch> batch = TableBatch::of(decoded->batches[b]);
        if (!batch) return false;
        runs.push_back(std::make_unique<BatchRun>(std::move(*batch), decoded->sorted[b], context,
                                                  MergeRank{source + next.table, next.group, b, 0}));
      }
      return true;
    }
    std::optional<StorageResult<NodeGroupStream>> stream;
    if (table.file) {
      stream.emplace(
          NodeGroupStream::open(table.file, table.metadata, static_cast<int>(next.group), StreamRun::kBatchRows,
                                table.in_pieces));
    } else {
      if (!table.reader) {
        auto opened = open_node_sst(table.def, table.bytes);
        if (!opened.ok()) return false;
        table.reader = std::move(*opened);
      }
      stream.emplace(NodeGroupStream::open(*table.reader, static_cast<int>(next.group), StreamRun::kBatchRows));
    }
    if (!stream->ok()) return false;
    auto run = std::make_unique<StreamRun>(std::move(**stream), next.min, context, rank);
    if (!run->fill()) return false;
    runs.push_back(std::move(run));
    return true;
  };

  size_t next_waiting = 0;
  size_t resolved = 0;
  while (out.size() < limit) {
    const VersionRun* smallest = nullptr;
    for (const auto& run : runs) {
      if (!run->done() && (smallest == nullptr || run->head_id() < smallest->head_id())) smallest = run.get();
    }
    // A waiting group may hold the smallest id (or an older version of it).
    if (next_waiting < waiting.size() &&
        (smallest == nullptr || !below(smallest->head_id(), waiting[next_waiting].min))) {
      VELKOR_TRY(check_read_deadline());
      // Streams read to their end let go of their pages first.
      std::erase_if(runs, [](const std::unique_ptr<VersionRun>& run) { return run->done(); });
      if (!open_group(waiting[next_waiting++])) return whole_scan();
      continue;
    }
    if (smallest == nullptr) break;

    const core::NodeId id = smallest->head_id();
    std::optional<NodeRecord> newest;
    uint64_t newest_lsn = 0;
    MergeRank newest_rank{};
    bool any = false;
    for (auto& run : runs) {
      while (!run->done() && run->head_id() == id) {
        auto version = run->head_version(ask);
        if (!version.ok()) return whole_scan();
        const uint64_t lsn = run->head_lsn();
        const MergeRank rank = run->head_rank();
        if (!any || lsn > newest_lsn || (lsn == newest_lsn && rank < newest_rank)) {
          newest = std::move(*version);
          newest_lsn = lsn;
          newest_rank = rank;
          any = true;
        }
        if (!run->advance()) return whole_scan();
      }
    }
    if (newest && (!label || newest->has_label(*label))) out.push_back(std::move(*newest));
    if (++resolved % 4096 == 0) VELKOR_TRY(check_read_deadline());
  }
  return out;
}

}  // namespace velkor::storage
