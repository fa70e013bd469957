// File: query/exec/batch/var_expand.h
//
// The batch variable-length Expand in its distinct-ends form
// (BatchVarExpandDistinct): the ends of every walk of min..max hops from
// the source nodes of all the rows that reach it, each end once. The
// physical plan takes it only where nothing above reads any binding of
// the rows but the end (and what is made from it), and the sink ignores
// repeated rows (aggregates that are all DISTINCT, min or max, or a
// DISTINCT projection), the pattern is directed and the lower bound is
// 0 or 1 (physical_plan.h). Then which walks reach an end, and how many,
// cannot change the answer, and the ends are found breadth-first over
// node ids with one visited set for all sources instead of walk by walk:
//
//   every node reached by a walk of 1..max hops (each relationship once)
//   from some source is reached by a path of no more hops: a shortest
//   walk to another node passes no node twice, and a shortest walk back
//   to its source is a cycle, so neither takes a relationship twice.
//
// So level k holds the nodes first met k hops from the sources (the
// sources themselves are not marked met at level 0: a source is an end
// only when some walk comes back to it, or when the range starts at 0).
// Walks pass only through nodes storage holds; an end also carries the
// target's label. Each level's new nodes are tested together.
//
// Every source is taken first (collect), then finish() searches and hands
// on the ends in batches of at most kBatchRows rows that bind the target
// alone, with the properties the plan reads of it.
//
// Internal to the executor. Thread safety: one run, one thread. The
// batches handed to `emit` borrow what the runner read; they are valid
// only during the call. What the search holds (the visited set and a
// level) is charged to the statement's memory account; the deadline is
// tested every few thousand nodes.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/node_id.h"
#include "query/exec/batch/batch_data.h"
#include "query/exec/walker/partner_values.h"
#include "query/exec/walker/run.h"
#include "storage/read/adjacency_cache.h"

namespace velkor::query::batch {

// Appends to `out` the partners of `node` over each of `types` in
// `direction`: from the type's block in `blocks` where one is set (it
// decides every node's partners), else node by node from the snapshot.
// Both forms of the variable-length Expand list their steps so.
std::optional<ExecError> walk_partners(const storage::Snapshot& snapshot, const std::vector<std::string>& types,
                                       const std::vector<storage::SharedCsr>& blocks, storage::EdgeDirection direction,
                                       const core::NodeId& node, std::vector<core::NodeId>& out);

class VarExpandRunner {
 public:
  using Emit = std::function<std::optional<ExecError>(BatchData&, Selection&)>;

  VarExpandRunner(walker::Walker& w, const Pipeline& pipe, const VarExpandStage& stage,
                  const storage::ProjectedNodes& nodes, const std::vector<ColumnSource>& sources);
  // Takes the source nodes of the rows `sel` of `in`; no row goes on yet.
  void collect(const BatchData& in, const Selection& sel);
  // The search from every source taken; hands on each end once.
  std::optional<ExecError> finish(const Emit& emit);

 private:
  std::optional<ExecError> prepare(size_t sources);
  // Takes each type's block where `nodes` are enough to read it whole
  // (a type whose block was settled, or does not decide, is kept so).
  std::optional<ExecError> settle_blocks(size_t nodes);
  // The ends among `ascending` (held, with the label): bound and handed on.
  std::optional<ExecError> emit_ends(const std::vector<core::NodeId>& ascending, const Emit& emit);

  walker::Walker& w_;
  const Pipeline& pipe_;
  const VarExpandStage& stage_;
  const plan::Expand& op_;
  const storage::ProjectedNodes& nodes_;
  const std::vector<ColumnSource>& sources_;
  BatchData out_;
  std::vector<core::NodeId> collected_;
  const std::vector<std::string>* types_ = nullptr;
  std::optional<std::string_view> label_;
  std::vector<std::string> target_names_;  // the target's properties read
  std::vector<storage::SharedCsr> blocks_;  // per type, the deciding block (null: node by node)
  std::vector<uint8_t> settled_;            // per type, whether blocks_ is final
  walker::PartnerValues values_;
};

}  // namespace velkor::query::batch
