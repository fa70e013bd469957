// File: query/exec/batch/node_fold_runner.h
//
// NodeFoldRunner: runs a BatchNodeFold (node_fold.h). Rows are taken batch
// by batch; a row whose relationships of `apart` may be among those its
// step lists goes on at once, the others add their weights to their
// node's. Once every batch has passed, each node met goes on as one row of
// that weight, in batches of at most kBatchRows, its node bound as the
// rows bound it (by the same scan) or read again by id, through a copy of
// the step that tells no relationship apart (from the degrees where
// planned).
//
// Internal to the executor. Thread safety: one run, one thread. The
// batches handed to `emit` are valid only during the call.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/id_index.h"
#include "core/node_id.h"
#include "query/exec/batch/batch_data.h"
#include "query/exec/batch/expand.h"
#include "query/exec/limits_held.h"
#include "query/exec/walker/partner_values.h"
#include "query/exec/walker/run.h"

namespace velkor::query::batch {

class NodeFoldRunner {
 public:
  using Emit = std::function<std::optional<ExecError>(BatchData&, Selection&)>;

  NodeFoldRunner(walker::Walker& w, const Pipeline& pipe, const ExpandStage& step,
                 const storage::ProjectedNodes& nodes, const std::vector<ColumnSource>& sources);
  // Takes the rows `sel` of `in`; those kept whole go on through `whole`
  // (the step itself).
  std::optional<ExecError> collect(BatchData& in, const Selection& sel, const Emit& whole);
  // Hands on one row per node met through the folded rows' step, its rows
  // to `above`.
  std::optional<ExecError> finish(const Emit& above);

 private:
  // Whether a relationship of `apart` that row `row` binds may be one the
  // step lists from the row's node.
  bool may_meet(const BatchData& in, uint32_t row) const;
  // A batch of `n` folded rows of `weights`, row i's node bound by
  // bind(i): `scanned`, by its place in scan_; else by id and value.
  std::optional<ExecError> hand_on(size_t n, bool scanned, const std::function<void(uint32_t)>& bind,
                                   const std::vector<uint64_t>& weights, const Emit& emit);

  walker::Walker& w_;
  const Pipeline& pipe_;
  const ExpandStage& step_;
  const NodeFold& fold_;
  const storage::ProjectedNodes& nodes_;
  const std::vector<ColumnSource>& sources_;
  const std::vector<std::string>* types_ = nullptr;  // the step's (every type when it names none)
  // A folded row's relationships of `apart`: equal to no stored one.
  const std::string none_type_;
  RelRow none_;
  BatchData out_;
  // Nodes numbered by one scan: their weights by place, the places met in
  // order, and the scan's binding as the rows had it (in like_).
  const storage::ProjectedNodes* scan_ = nullptr;
  bool scan_decided_ = false;
  std::vector<uint64_t> by_place_;
  std::vector<uint32_t> places_;
  BatchData like_;
  // Other nodes: by id.
  core::IdIndex index_;
  std::vector<core::NodeId> ids_;
  std::vector<uint64_t> id_weights_;
  walker::PartnerValues values_;
  HeldMemory held_{"Aggregate"};
  // The step of the folded rows, and its runner.
  ExpandStage rows_step_;
  std::unique_ptr<ExpandRunner> rows_runner_;
};

}  // namespace velkor::query::batch
