// ExpandRunner's listing by rows: each source's relationships from the
// step laid out by the node table's rows, the type's columns read without
// their ends (rows_listing.h).
#include "core/profile.h"
#include "core/switches.h"
#include "query/exec/batch/expand.h"
#include "query/exec/walker/partner_numbers.h"
#include "storage/read/adjacency_cache.h"
#include "storage/read/adjacency_for_many.h"
#include "storage/read/row_aligned_degrees.h"
#include "storage/read/snapshot.h"

namespace velkor::query::batch {

core::Result<bool, ExecError> ExpandRunner::read_by_rows(size_t sources, const storage::ProjectedNodes& from) {
  const storage::Snapshot& snapshot = w_.snapshot();
  const std::shared_ptr<storage::AdjacencyCache>& cache = snapshot.adjacency_cache();
  if (cache == nullptr || storage::sole_node_table(snapshot) == nullptr || types_->size() != 1 ||
      !rows_of_one_table(&from)) {
    return false;
  }
  const bool incoming = op_.direction == plan::Direction::kIncoming;
  const storage::EdgeDirection direction = incoming ? storage::EdgeDirection::kIn : storage::EdgeDirection::kOut;
  const std::string& type = types_->front();
  // As many sources as would read the columns whole (read_columns).
  const uint64_t table_bytes = storage::edge_table_bytes(snapshot, type, direction);
  if (sources < storage::AdjacencyCache::reads_before_build(table_bytes)) return false;
  if (auto failed = scan_targets_as_planned()) return core::Err(std::move(*failed));
  // The columns with their ends cost about the whole table, two ids a
  // relationship; a scan of the targets' label an id a node: where that is
  // much less, the scan is made (once the step is laid out) so that the
  // columns come without ends.
  const bool scan_anyway = !scanned_ && few_targets_scanned(table_bytes);
  if (scanned_ ? row_places().empty() : !scan_anyway) return false;
  auto laid = storage::row_aligned_step(snapshot, type, direction, [&](const storage::SharedCsr& of) {
    return cache->partner_ranks(snapshot, of, [&] { return walker::rank_block_partners(*of); });
  });
  if (!laid.ok()) return core::Err(walker::from_storage(laid.error()));
  if (!laid.value()) return false;
  if (scan_anyway) {
    scan_decided_ = true;
    if (auto failed = scan_targets()) return core::Err(std::move(*failed));
    core::profile::record("batch::expand.rows_target_scan", 0);
  }
  if (!scanned_ || row_places().empty()) return false;
  auto read = RelationshipColumns::read(snapshot, type, direction, pipe_, stage_.rel, false);
  if (!read.ok()) return core::Err(std::move(read).error());
  if (auto refused = columns_held_.grow(read.value()->held_bytes())) return core::Err(std::move(*refused));
  out_columns_.resize(types_->size());
  in_columns_.resize(types_->size());
  const bool ends = read.value()->has_ends();
  const bool laid_alike = read.value()->size() == laid.value()->relationships();
  (incoming ? in_columns_ : out_columns_)[0] = std::move(read).value();
  core::profile::record("batch::expand.relationship_columns", 0);
  if (!laid_alike) {
    // Not the step's relationships as they lie: listed by their keys, the
    // targets placed as usual.
    std::optional<ExecError> failed = leave_rows();
    if (failed) return core::Err(std::move(*failed));
    return true;
  }
  rows_step_ = std::move(*laid.value());
  rows_sources_ = &from;
  decide_edge_tests(*(incoming ? in_columns_ : out_columns_)[0]);
  core::profile::record("batch::expand.relationships_by_rows", 0);
  return true;
}

bool ExpandRunner::few_targets_scanned(uint64_t table_bytes) const {
  if (!core::switch_on("VELKOR_ROWS_TARGET_SCANS")) return false;
  const std::optional<uint64_t> nodes = storage::label_node_estimate(w_.snapshot(), label_);
  return nodes && *nodes * sizeof(core::NodeId) * 4 <= table_bytes;
}

}  // namespace velkor::query::batch
