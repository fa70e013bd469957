// ExpandRunner's reads decided by what the run meets (expand_reads.h):
// sources met node by node past what one read of the type's columns
// costs are listed from the columns from then on; targets the tables tell
// present are not looked up.
#include "core/profile.h"
#include "query/exec/batch/expand.h"
#include "query/exec/limits.h"
#include "storage/read/adjacency_cache.h"
#include "storage/read/adjacency_for_many.h"
#include "storage/read/row_aligned_degrees.h"

namespace velkor::query::batch {

std::optional<ExecError> ExpandRunner::read_late_columns() {
  if (!stage_.late_columns || !with_records_ || late_settled_ || !prepared_ || rows_step_) return std::nullopt;
  if (node_reads_.empty()) return std::nullopt;  // nothing listed node by node yet
  if (late_due_.empty()) late_due_.assign(types_->size() * 2, 0);
  if (out_columns_.size() < types_->size()) out_columns_.resize(types_->size());
  if (in_columns_.size() < types_->size()) in_columns_.resize(types_->size());
  bool read = false;
  bool pending = false;
  for (uint32_t t = 0; t < types_->size(); ++t) {
    for (bool incoming : {false, true}) {
      if (incoming ? !goes_in(op_.direction) : !goes_out(op_.direction)) continue;
      if (columns_of(t, incoming) != nullptr) continue;
      const size_t at = t * 2 + (incoming ? 1 : 0);
      const auto direction = incoming ? storage::EdgeDirection::kIn : storage::EdgeDirection::kOut;
      if (late_due_[at] == 0) {
        late_due_[at] = storage::AdjacencyCache::reads_before_build(
            storage::edge_table_bytes(w_.snapshot(), (*types_)[t], direction));
      }
      if (node_reads_[at] < late_due_[at]) {
        pending = true;
        continue;
      }
      auto columns = RelationshipColumns::read(w_.snapshot(), (*types_)[t], direction, pipe_, stage_.rel, true);
      if (!columns.ok()) return std::move(columns).error();
      MemoryCharge charge;
      if (charge.grow(columns.value()->held_bytes())) {
        // Past the memory guard the sources go on node by node, as the
        // run began (the charge let go with the columns).
        late_settled_ = true;
        return std::nullopt;
      }
      late_charges_.push_back(std::move(charge));
      (incoming ? in_columns_ : out_columns_)[t] = std::move(columns).value();
      read = true;
      core::profile::record("batch::expand.late_columns", 0);
    }
  }
  late_settled_ = !pending;
  if (!read) return std::nullopt;
  late_read_ = true;
  // The targets already scanned: the new columns' relationships keep their
  // places as the others do.
  return scanned_ ? make_places(true) : std::nullopt;
}

std::optional<ExecError> ExpandRunner::decide_ends_live() {
  if (ends_decided_) return std::nullopt;
  ends_decided_ = true;
  if (!stage_.live_ends || target_values_ || types_ == nullptr || types_->empty()) return std::nullopt;
  std::vector<std::string> labels;
  if (label_) labels.emplace_back(*label_);
  for (const std::string& type : *types_) {
    for (bool incoming : {false, true}) {
      if (incoming ? !goes_in(op_.direction) : !goes_out(op_.direction)) continue;
      auto live = storage::step_ends_all_live(
          w_.snapshot(), type, incoming ? storage::EdgeDirection::kIn : storage::EdgeDirection::kOut, {}, labels);
      if (!live.ok()) return walker::from_storage(live.error());
      if (!live.value()) return std::nullopt;
    }
  }
  ends_live_ = true;
  core::profile::record("batch::expand.ends_live", 0);
  return std::nullopt;
}

}  // namespace velkor::query::batch
