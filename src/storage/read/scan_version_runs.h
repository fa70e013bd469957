// File: storage/read/scan_version_runs.h
//
// The sorted streams of node versions that Snapshot::scan_first_nodes
// merges (see label_scan_first.cc): the memtable's entries, a batch of a
// decoded row group, a row group read a page of rows at a time, a row group
// a whole-label scan kept decoded. Each gives its versions in ascending id
// order with their LSN and place in the whole scan's merge order, and
// decodes a version only when asked.
//
// Thread safety: a run is used by one scan on one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <arrow/record_batch.h>

#include "storage/read/node_batch_columns.h"
#include "storage/read/node_scan_rows.h"
#include "storage/read/snapshot.h"
#include "storage/sst/node_group_stream.h"

namespace velkor::storage::first_scan {

using NameSet = std::set<std::string, std::less<>>;
// Where a version stands in the whole scan's merge order (source, row
// group, batch): on equal LSNs the version merged first wins.
using MergeRank = std::tuple<uint64_t, uint64_t, uint64_t, uint64_t>;

// id < bound, as row group bounds compare (unsigned bytes, a shorter bound
// that is a prefix counting as smaller).
bool below(const core::NodeId& id, const std::string& bound);

// Drops the properties not named in `names`.
void project(core::PropertyMap& properties, const NameSet& names);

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
  void order_rows();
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

  StorageResult<std::optional<NodeRecord>> head_version(const ScanAsk& ask) const override;

 private:
  const core::NodeId& id_at(size_t row) const override { return entries_[row].id; }
  uint64_t lsn_at(size_t row) const override { return entries_[row].lsn; }

  const Snapshot& snapshot_;
  std::vector<Entry> entries_;
};

// Table rows are projected before the predicates test them, as the whole
// scan's table read does.
StorageResult<std::optional<NodeRecord>> tested(NodeRecord record, const ScanAsk& ask);

// One decoded batch of a table: its ids copied out, rows decoded one by one.
struct TableBatch {
  std::shared_ptr<arrow::RecordBatch> batch;
  NodeBatchColumns columns;
  std::vector<core::NodeId> ids;

  static std::optional<TableBatch> of(std::shared_ptr<arrow::RecordBatch> batch);
};

// Where a table's rows are decoded.
struct TableContext {
  const core::LabelDef& def;
  LabelNames dictionary;
  std::string_view scope;

  StorageResult<std::optional<NodeRecord>> version(const TableBatch& table, size_t row, const ScanAsk& ask) const;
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
// ends the stream with a failure. The group's first batch (its head), once
// read and checked, may be kept and handed to later runs of the same group,
// which then read no page until the merge passes it.
class StreamRun final : public VersionRun {
 public:
  static constexpr int64_t kBatchRows = 8192;  // the rows of a data page
  using Opener = std::function<StorageResult<NodeGroupStream>()>;

  // `open` opens the group's stream from its first row; `head`, when given,
  // is the batch a run of `open`'s stream read first.
  StreamRun(Opener open, std::shared_ptr<const TableBatch> head, std::string min, TableContext context,
            MergeRank rank)
      : VersionRun(0, rank), open_(std::move(open)), head_(std::move(head)), min_(std::move(min)), context_(context) {}

  // Reads batches until one has rows or the group ends; false on a failure.
  bool fill();

  bool advance() override {
    VersionRun::advance();
    return fill();
  }

  StorageResult<std::optional<NodeRecord>> head_version(const ScanAsk& ask) const override {
    return context_.version(*batch_, row(), ask);
  }

  // The group's first batch, once read and checked.
  const std::shared_ptr<const TableBatch>& first_batch() const { return head_; }

 private:
  const core::NodeId& id_at(size_t row) const override { return batch_->ids[row]; }
  uint64_t lsn_at(size_t row) const override { return batch_->columns.lsn->Value(static_cast<int64_t>(row)); }

  // The stream's next batch after the head; null at the group's end.
  std::optional<std::shared_ptr<const TableBatch>> read_batch();

  Opener open_;
  std::optional<NodeGroupStream> stream_;
  std::shared_ptr<const TableBatch> head_;
  bool head_passed_ = false;
  std::string min_;
  TableContext context_;
  std::shared_ptr<const TableBatch> batch_;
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

}  // namespace velkor::storage::first_scan
