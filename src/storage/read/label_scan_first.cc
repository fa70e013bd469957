// Snapshot::scan_first_nodes: the first nodes of a label scan without
// reading the whole label. The versions of the memtable and of every row
// group of every node table are merged as sorted streams, one id at a time
// in ascending order; a row group is decoded only once the merge reaches
// its smallest id (its statistics bound it, and the decoded ids are checked
// against them), so an id is resolved only after every version of it has
// joined the merge. Rows are decoded one by one as the merge passes them.
//
// Whatever this path cannot read the same way (no byte cache, a table or
// group that does not open or decode, a row that does not decode) sends
// the scan to the whole-label read, whose first records (or error) are
// then the answer.
#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <numeric>
#include <set>
#include <tuple>

#include "storage/read/node_batch_columns.h"
#include "storage/read/read_deadline.h"
#include "storage/read/snapshot.h"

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
// keep their row order.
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
  void advance() { ++cursor_; }

 protected:
  VersionRun(size_t size, MergeRank rank) : size_(size), rank_(rank) {}

  // Called once by the subclass after its ids can be read.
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

// The table rows below are projected before the predicates test them, as
// the whole scan's table read does.
StorageResult<std::optional<NodeRecord>> tested(NodeRecord record, const ScanAsk& ask) {
  if (!matches_all_predicates(record.properties, ask.predicates)) return std::optional<NodeRecord>();
  return std::optional<NodeRecord>(std::move(record));
}

// One batch of a decoded row group, rows decoded as the merge passes them.
class BatchRun final : public VersionRun {
 public:
  BatchRun(std::shared_ptr<const DecodedNodeGroup> group, size_t batch, NodeBatchColumns columns,
           const core::LabelDef& def, LabelNames dictionary, std::string_view scope, MergeRank rank)
      : VersionRun(static_cast<size_t>(group->batches[batch]->num_rows()), rank),
        group_(std::move(group)),
        batch_(*group_->batches[batch]),
        columns_(columns),
        def_(def),
        dictionary_(dictionary),
        scope_(scope) {
    ids_.reserve(static_cast<size_t>(batch_.num_rows()));
    for (int64_t row = 0; row < batch_.num_rows(); ++row) ids_.push_back(columns_.id(row));
    if (!group_->sorted[batch]) order_rows();
  }

  StorageResult<std::optional<NodeRecord>> head_version(const ScanAsk& ask) const override {
    const auto at = static_cast<int64_t>(row());
    if (columns_.tombstone->Value(at)) return std::optional<NodeRecord>();
    VELKOR_ASSIGN_OR_RETURN(NodeRecord record,
                            decode_table_row(batch_, columns_, at, def_, ask.names, false, dictionary_, scope_));
    return tested(std::move(record), ask);
  }

 private:
  const core::NodeId& id_at(size_t row) const override { return ids_[row]; }
  uint64_t lsn_at(size_t row) const override { return columns_.lsn->Value(static_cast<int64_t>(row)); }

  std::shared_ptr<const DecodedNodeGroup> group_;
  const arrow::RecordBatch& batch_;
  NodeBatchColumns columns_;
  const core::LabelDef& def_;
  LabelNames dictionary_;
  std::string_view scope_;
  std::vector<core::NodeId> ids_;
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

// A node table opened for the scan, and its row groups.
struct OpenTable {
  SharedBytes bytes;
  core::LabelDef def;
  std::string path;
  std::string scope;
  std::optional<NodeSstReader> reader;
  std::shared_ptr<const std::vector<NodeSstGroup>> groups;
};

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
    auto bytes = fetch_object_cached(descriptor);
    if (!bytes.ok()) return whole_scan();
    table.bytes = std::move(*bytes);
    auto def = table_label_def(descriptor, table.bytes);
    auto path = sst_object_path(descriptor.path);
    if (!def.ok() || !path.ok()) return whole_scan();
    table.def = std::move(*def);
    table.path = std::move(*path);
    table.scope = descriptor.scope;
    table.groups = node_table_groups(table.path, table.bytes, table.def, table.reader);
    if (!table.groups) return whole_scan();
    for (size_t g = 0; g < table.groups->size(); ++g) {
      const NodeSstGroup& group = (*table.groups)[g];
      waiting.push_back(WaitingGroup{group.has_bounds ? group.min : std::string(), tables.size() - 1, g});
    }
  }
  std::stable_sort(waiting.begin(), waiting.end(),
                   [](const WaitingGroup& a, const WaitingGroup& b) { return a.min < b.min; });

  // Adds the runs of one waiting row group; false when it does not decode.
  auto open_group = [&](const WaitingGroup& next) -> bool {
    OpenTable& table = tables[next.table];
    const uint64_t table_source = source + next.table;
    std::shared_ptr<const DecodedNodeGroup> decoded = decoded_node_group(
        table.path, table.bytes, table.def, (*table.groups)[next.group], next.group, table.reader, true);
    if (!decoded) return false;
    if (decoded->columns) {
      runs.push_back(std::make_unique<ColumnsRun>(decoded->columns, MergeRank{table_source, next.group, 0, 0}));
      return true;
    }
    for (size_t b = 0; b < decoded->batches.size(); ++b) {
      auto columns = node_batch_columns(*decoded->batches[b], false);
      if (!columns.ok()) return false;
      runs.push_back(std::make_unique<BatchRun>(decoded, b, *columns, table.def, label_dict().names(), table.scope,
                                                MergeRank{table_source, next.group, b, 0}));
    }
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
      for (; !run->done() && run->head_id() == id; run->advance()) {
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
      }
    }
    if (newest && (!label || newest->has_label(*label))) out.push_back(std::move(*newest));
    if (++resolved % 4096 == 0) VELKOR_TRY(check_read_deadline());
  }
  return out;
}

}  // namespace velkor::storage
