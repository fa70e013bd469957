// File: query/exec/batch/var_expand_rows.h
//
// The batch variable-length Expand in its ends-per-row form
// (BatchVarExpandRowEnds): for each input row, the ends of every walk of
// min..max hops from the row's source, each end once per row, bound to
// the target beside the row's own variables and slots. The physical plan
// takes it where the distinct-ends form (var_expand.h) does not fit
// because something above reads the rows' other bindings (`a.age <
// b.age`), while the sink still ignores repeated rows and nothing reads
// the relationships walked (physical_plan.h): then which walks reach an
// end from a row, and how many, cannot change the answer, only which
// (row, end) pairs there are. The pattern is directed and the lower bound
// 0 or 1, so, as var_expand.h argues, an end of some walk of 1..max hops
// is a node first met breadth-first within max hops (the source itself
// only when a walk comes back to it).
//
// Each row's search is breadth-first over dense numbers of the nodes met
// (one id index for the run): a node's number carries the row that last
// met it (the visited set, reset by moving to the next row) and whether
// storage holds it (walks pass only through held nodes; asked once per
// node for the run). Partners come from the type's adjacency block when
// it decides every node's partners and the sources are many, else node by
// node. The (row, end) pairs of a chunk of rows are resolved together:
// the ends' label and the properties read of them from one scan of the
// target's label when the ends are a good part of it, else read for the
// chunk's distinct ends; then handed on in batches of at most kBatchRows.
//
// VELKOR_BATCH_ROW_ENDS=0 keeps this form out of the plan (the row
// executor walks); the switch is part of the plan cache's key.
//
// Counting walks (VarExpandStage::counts_walks, var_expand_walks.cc):
// where the sink does count repeated rows (count(*), sum, a top-k) but
// nothing above reads the relationships walked, each row's end goes on
// once, its weight multiplied by the number of walks of min..max hops
// that reach it. Relationship uniqueness makes those walks trails, which
// no product of adjacency matrices counts, so each row's trails are
// enumerated depth first, holding one trail at a time: a relationship on
// the trail is marked, and every node's relationships (both ways for an
// undirected step, a self-loop once) are listed once for the run with a
// number per relationship. Any direction and lower bound; walks pass only
// through nodes storage holds, as above. VELKOR_BATCH_WALK_COUNTS=0 keeps
// this form out of the plan (the row executor binds every walk); the
// plan cache keys on it.
//
// Internal to the executor. Thread safety: one run, one thread. The
// batches handed to `emit` borrow what the runner read; they are valid
// only during the call. What the search holds is charged to the
// statement's memory account; the deadline is tested every few thousand
// nodes.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/id_index.h"
#include "core/node_id.h"
#include "query/exec/batch/batch_data.h"
#include "query/exec/limits_held.h"
#include "query/exec/walker/partner_values.h"
#include "query/exec/walker/run.h"
#include "storage/read/adjacency_cache.h"
#include "storage/read/label_projected_scan.h"

namespace velkor::query::batch {

// Whether the ends-per-row form may be chosen (VELKOR_BATCH_ROW_ENDS,
// default on).
bool row_ends_enabled();

// Whether the form counting walks may be chosen (VELKOR_BATCH_WALK_COUNTS,
// default on).
bool walk_counts_enabled();

class RowEndsRunner {
 public:
  using Emit = std::function<std::optional<ExecError>(BatchData&, Selection&)>;

  RowEndsRunner(walker::Walker& w, const Pipeline& pipe, const VarExpandStage& stage,
                const storage::ProjectedNodes& nodes, const std::vector<ColumnSource>& sources);
  // Expands the rows `sel` of `in` and hands on the result.
  std::optional<ExecError> run(BatchData& in, const Selection& sel, const Emit& emit);

 private:
  // Whether storage holds a node met: not asked yet, held, not held.
  static constexpr uint8_t kUnknown = 0;
  static constexpr uint8_t kHeld = 1;
  static constexpr uint8_t kNotHeld = 2;
  static constexpr uint32_t kUnlisted = UINT32_MAX;
  struct Pair {
    uint32_t row = 0;
    uint32_t node = 0;  // dense number
    uint64_t walks = 1; // counting walks: how many reach the end
  };
  // A relationship listed from a node (counting walks): its partner's
  // dense number and the relationship's.
  struct Arc {
    uint32_t partner = 0;
    uint32_t rel = 0;
  };
  // A node of the trail being walked and the next of its arcs to take;
  // `via` is the relationship the trail came in by.
  struct Frame {
    uint32_t node = 0;
    uint32_t next = 0;
    uint32_t end = 0;
    uint32_t via = 0;
  };
  std::optional<ExecError> prepare(size_t sources);
  uint32_t number_of(const core::NodeId& id);
  // Settles which of `numbers` storage holds (those not known yet).
  std::optional<ExecError> settle_held(const std::vector<uint32_t>& numbers);
  // The search from one row's source: appends its (row, end) pairs.
  std::optional<ExecError> search(uint32_t row, const core::NodeId& source);
  // Counting walks: the trails from one row's source, each end's pair
  // carrying how many reach it (var_expand_walks.cc).
  std::optional<ExecError> count_walks(uint32_t row, const core::NodeId& source);
  // Lists the arcs of node `n` once, and settles which partners are held.
  std::optional<ExecError> list_arcs(uint32_t n);
  std::optional<ExecError> charge();
  // Resolves the chunk's ends and hands on its pairs as bound rows.
  std::optional<ExecError> bind_chunk(BatchData& in, const Emit& emit);

  walker::Walker& w_;
  const Pipeline& pipe_;
  const VarExpandStage& stage_;
  const plan::Expand& op_;
  BatchData out_;
  bool prepared_ = false;
  uint32_t min_ = 1;
  uint32_t max_ = 1;
  const std::vector<std::string>* types_ = nullptr;
  std::optional<std::string_view> label_;
  std::vector<std::string> target_names_;
  std::vector<storage::SharedCsr> blocks_;  // per type (null: node by node)
  // Counting walks: the blocks of the other direction of an undirected
  // step, per type.
  bool counts_walks_ = false;
  std::vector<storage::SharedCsr> blocks_in_;
  // Per dense number: the id, the row stamp that last met it, and whether
  // storage holds it (0 unknown, 1 held, 2 not).
  core::IdIndex numbers_;
  std::vector<core::NodeId> ids_;
  std::vector<uint32_t> stamp_;
  std::vector<uint8_t> held_;
  uint32_t stamp_now_ = 0;
  // Counting walks, per dense number: where its arcs lie in `arcs_`
  // (begin == kUnlisted: not listed yet), and the walks of the current row
  // that end there; per relationship numbered, whether the trail holds it.
  std::vector<uint32_t> arcs_begin_;
  std::vector<uint32_t> arcs_end_;
  std::vector<uint64_t> walks_;
  std::vector<uint32_t> ended_;
  std::vector<Arc> arcs_;
  std::vector<uint8_t> on_trail_;
  uint32_t rels_numbered_ = 0;
  // An undirected step meets each relationship from both ends: its number
  // by type, then by (source number, target number).
  std::vector<std::unordered_map<uint64_t, uint32_t>> rel_numbers_;
  std::vector<Frame> frames_;
  std::vector<Pair> pairs_;  // the chunk in hand
  // Scratch of one search.
  std::vector<uint32_t> frontier_;
  std::vector<uint32_t> next_;
  std::vector<core::NodeId> listed_;
  // Ends resolved: from one scan of the target's label, or per chunk.
  bool scan_decided_ = false;
  bool scanned_ = false;
  storage::ProjectedNodes target_scan_;
  core::IdIndex scan_index_;
  std::vector<core::NodeId> ascending_;
  std::vector<bool> present_;
  walker::PartnerValues values_;
  HeldMemory held_memory_{"Expand"};
  size_t nodes_since_check_ = 0;
};

}  // namespace velkor::query::batch
