// ExpandRunner's listing by the node table's rows: the relationships of a
// source are its row's slice of the step laid out by rows, the columns
// read without their ends (rows_laid_steps.h; the listing and the way back
// to ids serve rows_listing.h's steps too).
#include "core/profile.h"
#include "query/exec/batch/expand.h"
#include "query/exec/batch/target_tests.h"
#include "query/exec/walker/partner_numbers.h"
#include "storage/read/adjacency_cache.h"
#include "storage/read/adjacency_for_many.h"
#include "storage/read/label_projected_scan.h"
#include "storage/read/row_aligned_degrees.h"

namespace velkor::query::batch {
bool ExpandRunner::rows_of_one_table(const storage::ProjectedNodes* scan) {
  if (scan == nullptr || scan->placements.empty() || scan->placements.size() != scan->ids.size()) return false;
  for (const auto& at : scan->placements) {
    if (at.table != scan->placements.front().table) return false;
  }
  return true;
}

std::optional<ExecError> ExpandRunner::prepare_from(const BatchData& in, size_t sources) {
  rows_wanted_ = rows_may_list(in);
  if (auto failed = prepare(sources, in.scan_of(stage_.source))) return failed;
  if (!rows_wanted_) return std::nullopt;
  return lay_out_rows();
}

bool ExpandRunner::rows_may_list(const BatchData& in) const {
  if (!stage_.by_rows || !binds() || storage::sole_node_table(w_.snapshot()) == nullptr) {
    return false;
  }
  // The targets are found by their rows' places in a scan of them, made
  // only where the plan's estimates would make it.
  std::optional<std::string_view> label;  // prepare() has not set label_ yet
  if (!op_.target_labels.empty()) label = op_.target_labels.front();
  const std::optional<uint64_t> nodes = storage::label_node_estimate(w_.snapshot(), label);
  return nodes && planned_scan(static_cast<double>(*nodes)) && rows_of_one_table(in.scan_of(stage_.source));
}

std::optional<ExecError> ExpandRunner::lay_out_rows() {
  const bool incoming = op_.direction == plan::Direction::kIncoming;
  const RelationshipColumns* columns = columns_of(0, incoming);
  // Node by node: nothing read whole. Columns read with their ends after
  // all (a small table is read whole) list the step's relationships as
  // they lie too, where the step is laid out by rows.
  if (with_records_ ? columns == nullptr : !rows_wanted_) return std::nullopt;
  const storage::Snapshot& snapshot = w_.snapshot();
  const std::shared_ptr<storage::AdjacencyCache>& cache = snapshot.adjacency_cache();
  if (cache == nullptr) return leave_rows();
  auto laid = storage::row_aligned_step(
      snapshot, (*types_)[0], incoming ? storage::EdgeDirection::kIn : storage::EdgeDirection::kOut,
      [&](const storage::SharedCsr& of) {
        return cache->partner_ranks(snapshot, of, [&] { return walker::rank_block_partners(*of); });
      });
  if (!laid.ok()) return walker::from_storage(laid.error());
  if (!laid.value() || (columns != nullptr && laid.value()->relationships() != columns->size())) return leave_rows();
  rows_step_ = std::move(*laid.value());
  if (columns != nullptr) decide_edge_tests(*columns);
  // Placed by rows, no relationship keeps a place of its own.
  scan_decided_ = true;
  if (auto failed = scan_targets()) return failed;
  if (row_places().empty()) return leave_rows();
  core::profile::record("batch::expand.by_rows", 0);
  return std::nullopt;
}

std::optional<ExecError> ExpandRunner::leave_rows() {
  rows_step_.reset();
  edge_pass_.clear();
  rows_sources_ = nullptr;
  rows_wanted_ = false;
  const bool incoming = op_.direction == plan::Direction::kIncoming;
  if (!with_records_) {
    // The blocks the rows stood in for.
    if (auto failed = read_blocks()) return failed;
  } else if (std::unique_ptr<RelationshipColumns>& columns = (incoming ? in_columns_ : out_columns_)[0];
             columns != nullptr && !columns->has_ends()) {
    auto read = RelationshipColumns::read(w_.snapshot(), (*types_)[0],
                                          incoming ? storage::EdgeDirection::kIn : storage::EdgeDirection::kOut, pipe_,
                                          stage_.rel, true);
    if (!read.ok()) return std::move(read).error();
    if (auto refused = columns_held_.grow(read.value()->held_bytes())) return refused;
    retired_columns_.push_back(std::move(columns));
    columns = std::move(read).value();
  }
  // The places a scan made while listing by rows were left out.
  return scanned_ ? make_places() : std::nullopt;
}

bool ExpandRunner::list_by_rows(const Source& from, uint32_t row, uint32_t type, bool incoming) {
  if (from.scan != rows_sources_) {
    if (!rows_of_one_table(from.scan)) return false;
    rows_sources_ = from.scan;
  }
  const storage::RowAlignedStep& step = *rows_step_;
  const uint32_t source_row = from.scan->placements[from.place].row;
  if (source_row >= step.rows()) return true;  // no relationship
  const std::vector<uint32_t>& places = row_places_;
  const bool tested = !edge_pass_.empty();
  for (uint64_t e = step.first(source_row), end = step.first(source_row + 1); e < end; ++e) {
    if (tested && edge_pass_[e] == 0) continue;
    const uint32_t partner_row = step.partner_row(e);
    if (partner_row >= places.size()) continue;  // no live row, or none scanned
    const uint32_t at = places[partner_row];
    if (at == core::IdIndex::kMissing) continue;
    // A step that closes a cycle keeps only the partners the closing node
    // is linked to (or, for a NOT test, is not).
    if (closing_ && !keeps(target_scan_.ids[at])) continue;
    hops_.push_back(
        Hop{row, type, static_cast<uint32_t>(e), incoming, target_scan_.ids[at], at, static_cast<uint32_t>(e)});
  }
  return true;
}

void ExpandRunner::decide_edge_tests(const RelationshipColumns& columns) {
  edge_pass_.clear();
  if (stage_.edge_tests.empty() || columns.size() != rows_step_->relationships()) return;
  if (std::optional<std::vector<uint8_t>> pass = edge_test_verdicts(pipe_, stage_, columns, w_)) {
    edge_pass_ = std::move(*pass);
  }
}

}  // namespace velkor::query::batch
