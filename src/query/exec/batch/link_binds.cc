// LinkBinder: an ExpandInto binding its relationship in place, over a batch.
#include "query/exec/batch/link_binds.h"

#include <algorithm>

#include "core/profile.h"
#include "core/switches.h"
#include "query/exec/batch/link_filter.h"
#include "query/exec/batch/physical_plan.h"
#include "storage/read/adjacency_cache.h"
#include "storage/read/adjacency_for_many.h"
#include "storage/read/edges_lsn_omitted.h"
#include "storage/read/snapshot.h"

namespace velkor::query::batch {

bool bound_links_enabled() { return core::switch_on("VELKOR_BIND_LINKS"); }

LinkBinder::LinkBinder(walker::Walker& w, const Pipeline& pipe, const LinkTestStage& stage)
    : w_(w), pipe_(pipe), stage_(stage), type_(stage.step->types->front()) {
  incoming_ = stage.step->direction == plan::Direction::kIncoming;
  // Keyed by the end bound lower: its node repeats over consecutive rows.
  const bool key_is_source = stage.source <= stage.target;
  // The relationship's source is the step's source unless the step runs in.
  keyed_by_target_ = key_is_source == incoming_;
  due_ = storage::AdjacencyCache::reads_before_build(storage::edge_table_bytes(
      w.snapshot(), type_, keyed_by_target_ ? storage::EdgeDirection::kIn : storage::EdgeDirection::kOut));
}

std::optional<ExecError> LinkBinder::maybe_read_columns(size_t rows) {
  rows_seen_ += rows;
  if (columns_tried_ || rows_seen_ < due_) return std::nullopt;
  columns_tried_ = true;
  auto read = RelationshipColumns::read(w_.snapshot(), type_,
                                        keyed_by_target_ ? storage::EdgeDirection::kIn : storage::EdgeDirection::kOut,
                                        pipe_, *stage_.rel);
  if (!read.ok()) return std::move(read).error();
  if (auto refused = held_.grow(read.value()->held_bytes())) return refused;
  columns_ = std::move(read).value();
  last_key_.reset();
  core::profile::record("batch::link_bind.relationship_columns", 0);
  return std::nullopt;
}

std::optional<uint32_t> LinkBinder::position(const core::NodeId& key, const core::NodeId& partner) {
  if (!last_key_ || *last_key_ != key) {
    last_key_ = key;
    last_range_ = columns_->edges_of(key);
  }
  // Partners ascend within a key's positions.
  uint64_t lo = last_range_.first;
  uint64_t hi = last_range_.second;
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    if (columns_->partner(mid) < partner) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  if (lo == last_range_.second || columns_->partner(lo) != partner) return std::nullopt;
  return static_cast<uint32_t>(lo);
}

core::Result<const storage::EdgeRecord*, ExecError> LinkBinder::record(const core::NodeId& key,
                                                                      const core::NodeId& partner) {
  if (records_.empty() || !last_key_ || *last_key_ != key) {
    auto read = storage::edges_lsn_omitted(w_.snapshot(), key, type_,
                                           keyed_by_target_ ? storage::EdgeDirection::kIn : storage::EdgeDirection::kOut);
    if (!read.ok()) return core::Err(walker::from_storage(read.error()));
    records_.push_back(std::move(read).value());
    last_key_ = key;
  }
  // Partners ascend.
  const std::vector<storage::EdgeRecord>& edges = records_.back();
  auto it = std::lower_bound(edges.begin(), edges.end(), partner, [this](const storage::EdgeRecord& e, const core::NodeId& p) {
    return (keyed_by_target_ ? e.src : e.dst) < p;
  });
  if (it == edges.end() || (keyed_by_target_ ? it->src : it->dst) != partner) return nullptr;
  return &*it;
}

std::optional<ExecError> LinkBinder::run(BatchData& batch, Selection& sel) {
  records_.clear();
  if (auto failed = maybe_read_columns(sel.size())) return failed;
  const size_t var = *stage_.rel;
  batch.bind_rels_in_place(var);
  Selection kept;
  kept.reserve(sel.size());
  for (uint32_t row : sel) {
    const core::NodeId& from = batch.id_at(stage_.source, row);
    const core::NodeId& to = batch.id_at(stage_.target, row);
    RelRow rel;
    rel.type = &type_;
    rel.src = incoming_ ? to : from;
    rel.dst = incoming_ ? from : to;
    const core::NodeId& key = keyed_by_target_ ? rel.dst : rel.src;
    const core::NodeId& partner = keyed_by_target_ ? rel.src : rel.dst;
    if (columns_ != nullptr) {
      std::optional<uint32_t> at = position(key, partner);
      if (!at) continue;
      rel.columns = columns_.get();
      rel.edge = *at;
    } else {
      auto found = record(key, partner);
      if (!found.ok()) return std::move(found).error();
      if (found.value() == nullptr) continue;
      rel.properties = &found.value()->properties;
    }
    // A relationship of the pattern the row binds already is no link
    // for another of its steps.
    if (!stage_.apart.empty() && bound_below(stage_, type_, batch, row)) continue;
    batch.bind_rel(var, row, rel);
    kept.push_back(row);
  }
  sel.swap(kept);
  return std::nullopt;
}

}  // namespace velkor::query::batch
