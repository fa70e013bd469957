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
#include <deque>
#include <memory>
#include <set>
#include <tuple>

#include <arrow/util/byte_size.h>
#include <parquet/metadata.h>
#include <parquet/statistics.h>

#include "storage/read/node_batch_columns.h"
#include "storage/read/read_deadline.h"
#include "storage/read/scan_version_runs.h"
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

using namespace first_scan;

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
    const int group = static_cast<int>(next.group);
    StreamRun::Opener open = [&table, group]() -> StorageResult<NodeGroupStream> {
      if (table.file) {
        return NodeGroupStream::open(table.file, table.metadata, group, StreamRun::kBatchRows, table.in_pieces);
      }
      if (!table.reader) {
        VELKOR_ASSIGN_OR_RETURN(NodeSstReader opened, open_node_sst(table.def, table.bytes));
        table.reader = std::move(opened);
      }
      return NodeGroupStream::open(*table.reader, group, StreamRun::kBatchRows);
    };
    // Statements asking for a few first records read the same first rows
    // again and again: their batch is kept, so that they decompress no page.
    std::string key = decoded_group_key(table.path, next.group);
    std::shared_ptr<const TableBatch> head = sst_cache_->group_heads().get(key);
    const bool known = head != nullptr;
    auto run = std::make_unique<StreamRun>(std::move(open), std::move(head), next.min, context, rank);
    if (!run->fill()) return false;
    if (!known && run->first_batch()) {
      const TableBatch& first = *run->first_batch();
      const uint64_t weight = arrow::util::TotalBufferSize(*first.batch) +
                              first.ids.capacity() * sizeof(core::NodeId) + sizeof(TableBatch);
      DecodedCache<TableBatch>& heads = sst_cache_->group_heads_for_insert();
      if (heads.fits(key.size() + weight)) heads.insert(std::move(key), run->first_batch(), weight);
    }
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
