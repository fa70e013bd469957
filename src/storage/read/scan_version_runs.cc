/*
 * Walks each source's versions in id order and decodes a row only when its head is asked for. Runs
 * that may arrive unsorted get a permutation of row positions, while a streamed group is checked
 * as it is read and given up once an id goes backwards. A StreamRun starts with no rows, so fill()
 * must succeed before its head is read; from then on advance() calls fill() itself.
 */
#include "storage/read/scan_version_runs.h"

#include <algorithm>
#include <cstring>
#include <numeric>

namespace velkor::storage::first_scan {

bool below(const core::NodeId& id, const std::string& bound) {
  const size_t n = std::min<size_t>(bound.size(), core::NodeId::kSize);
  const int c = std::memcmp(id.data(), bound.data(), n);
  if (c != 0) return c < 0;
  // The shared bytes are equal, so the id is below only a bound that goes on past the id's length;
  // no id is below an empty bound.
  return bound.size() > core::NodeId::kSize;
}

void project(core::PropertyMap& properties, const NameSet& names) {
  for (auto it = properties.begin(); it != properties.end();) {
    it = names.contains(it->first) ? std::next(it) : properties.erase(it);
  }
}

StorageResult<std::optional<NodeRecord>> tested(NodeRecord record, const ScanAsk& ask) {
  if (!matches_all_predicates(record.properties, ask.predicates)) return std::optional<NodeRecord>();
  return std::optional<NodeRecord>(std::move(record));
}

void VersionRun::order_rows() {
  for (size_t i = 1; i < size_; ++i) {
    // An ascending run leaves order_ empty, and row() is then the cursor itself. One descent sorts
    // the positions: ids 5, 3, 3 give the order 1, 2, 0.
    if (id_at(i) < id_at(i - 1)) {
      order_.resize(size_);
      std::iota(order_.begin(), order_.end(), 0);
      std::stable_sort(order_.begin(), order_.end(), [&](size_t a, size_t b) { return id_at(a) < id_at(b); });
      return;
    }
  }
}

StorageResult<std::optional<NodeRecord>> MemRun::head_version(const ScanAsk& ask) const {
  const Entry& e = entries_[row()];
  VELKOR_ASSIGN_OR_RETURN(std::optional<NodeRecord> record, snapshot_.decode_mem_node(e.id, *e.entry));
  // Tested before project(), which may drop a property the predicates read.
  if (record && !matches_all_predicates(record->properties, ask.predicates)) record.reset();
  if (record && ask.names != nullptr) project(record->properties, *ask.names);
  return record;
}

std::optional<TableBatch> TableBatch::of(std::shared_ptr<arrow::RecordBatch> batch) {
  auto columns = node_batch_columns(*batch, false);
  if (!columns.ok()) return std::nullopt;
  TableBatch out{std::move(batch), *columns, {}};
  out.ids.reserve(static_cast<size_t>(out.batch->num_rows()));
  for (int64_t row = 0; row < out.batch->num_rows(); ++row) out.ids.push_back(out.columns.id(row));
  return out;
}

StorageResult<std::optional<NodeRecord>> TableContext::version(const TableBatch& table, size_t row,
                                                               const ScanAsk& ask) const {
  const auto at = static_cast<int64_t>(row);
  if (table.columns.tombstone->Value(at)) return std::optional<NodeRecord>();
  VELKOR_ASSIGN_OR_RETURN(NodeRecord record,
                          decode_table_row(*table.batch, table.columns, at, def, ask.names, false, dictionary, scope));
  return tested(std::move(record), ask);
}

std::optional<std::shared_ptr<const TableBatch>> StreamRun::read_batch() {
  if (!stream_) {
    auto opened = open_();
    if (!opened.ok()) return std::nullopt;
    stream_.emplace(std::move(*opened));
    // A head read by an earlier run: the stream starts past it.
    if (head_) {
      auto skipped = stream_->next();
      // The kept head must match the reopened stream's first batch in row count, or the batches
      // after it would not follow on from it.
      if (!skipped.ok() || *skipped == nullptr ||
          static_cast<size_t>((*skipped)->num_rows()) != head_->ids.size()) {
        return std::nullopt;
      }
    }
  }
  auto next = stream_->next();
  if (!next.ok()) return std::nullopt;
  if (*next == nullptr) return std::shared_ptr<const TableBatch>();
  std::optional<TableBatch> batch = TableBatch::of(std::move(*next));
  if (!batch) return std::nullopt;
  for (const core::NodeId& id : batch->ids) {
    // last_ carries over between batches: after 4, 4, 7 a batch starting at 6 fails, while a
    // repeated id passes.
    if (last_ ? id < *last_ : below(id, min_)) return std::nullopt;
    last_ = id;
  }
  return std::make_shared<const TableBatch>(std::move(*batch));
}

bool StreamRun::fill() {
  // Loops because a batch may have no rows. Reaching the group's end returns true with done() set;
  // false means failure only.
  while (done() && !ended_) {
    if (!head_passed_) {
      head_passed_ = true;
      if (head_) {
        // Checked when it was read: ascending and within the group's bound.
        if (!head_->ids.empty()) last_ = head_->ids.back();
        batch_ = head_;
        start_segment(batch_->ids.size());
        continue;
      }
    }
    std::optional<std::shared_ptr<const TableBatch>> batch = read_batch();
    if (!batch) return false;
    if (*batch == nullptr) {
      ended_ = true;
      break;
    }
    // The stream is already open here, so read_batch() will not skip this batch as a kept head.
    if (!head_) head_ = *batch;
    batch_ = std::move(*batch);
    start_segment(batch_->ids.size());
  }
  return true;
}

}  // namespace velkor::storage::first_scan
