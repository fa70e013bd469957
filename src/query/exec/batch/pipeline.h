// File: query/exec/batch/pipeline.h
//
// Running one pipeline of the physical plan: the node scan reads the
// label's live nodes (every live node without one) over the merged view (tables, memtable, deletions,
// several tables per label: storage/read/label_projected_scan.h) with the
// pushed column tests, then hands them on kBatchRows at a time. A batch
// (batch_data.h) fetches a property column only when an expression first
// reads it, for the rows still selected. Filters narrow the selection,
// projections fill value slots, Expands (expand.h) hand on batches of
// their own rows (or weigh the rows they count), and the sink folds each
// batch that reaches it. The sink's rows are what the row executor would
// have made at the pipeline's root.
//
// An expression that fails on a batch is evaluated again row by row with
// the row evaluator over rows built for the batch, so a failure reads as
// the row executor's.
//
// Internal to the executor. Thread safety: one run, one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "query/exec/batch/batch_data.h"
#include "query/exec/batch/physical_plan.h"
#include "query/exec/walker/run.h"
#include "storage/read/label_projected_scan.h"
#include "storage/read/node_scan_columns.h"

namespace velkor::query::batch {

// The shared parts of one run, handed to the sink.
struct PipelineRun {
  walker::Walker& w;
  const Pipeline& pipe;
  EvalContext& ctx;
};

// `expr` (compiled as `compiled`) over the selected rows; when the batch
// form fails, the row evaluator over each selected row in order, whose
// first failure is returned.
std::optional<ExecError> eval_or_rows(const BExpr& compiled, const Expr& expr, BatchData& batch,
                                      const Selection& sel, const std::map<std::string, SlotRef>& scope,
                                      EvalContext& ctx, Vec& out);

// An aggregation's groups as columns (group_pipes.h): the node of its key
// `node_key` per group, and per other key, then per aggregate, a column
// of the groups' values; the groups in ascending order of their key texts
// (as the row executor gives them) when asked, else as met.
struct GroupColumns {
  std::vector<core::NodeId> ids;
  std::vector<Vec> columns;
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual std::optional<ExecError> consume(BatchData& batch, const Selection& sel) = 0;
  // Whether the sink needs no more rows.
  virtual bool done() const { return false; }
  virtual walker::RowsResult finish() = 0;
  // Instead of finish, for an aggregation: its groups as columns, their
  // node key's entity left unread.
  virtual std::optional<ExecError> take_groups(size_t node_key, bool key_order, GroupColumns& out) {
    (void)node_key;
    (void)key_order;
    (void)out;
    return ExecError::runtime("this sink hands on no groups");
  }
};

std::unique_ptr<Sink> make_aggregate_sink(PipelineRun& run, double estimated_groups);
// None when SKIP or LIMIT fails to evaluate (the error in `failed`).
std::unique_ptr<Sink> make_top_k_sink(PipelineRun& run, std::optional<ExecError>& failed);
std::unique_ptr<Sink> make_rows_sink(PipelineRun& run);
// The sink of the run's pipeline; none when SKIP or LIMIT fails (the error
// in `failed`).
std::unique_ptr<Sink> make_sink(PipelineRun& run, std::optional<ExecError>& failed);

// The pipeline's stages over the selected rows of `batch`, narrowing `sel`;
// `pushed` marks the conjuncts of the first stage's Filter that the source
// already tested (empty: none).
std::optional<ExecError> run_stages(const Pipeline& pipe, BatchData& batch, Selection& sel,
                                    const std::vector<uint8_t>& pushed, EvalContext& ctx);

// Records the count events of the pipeline's operators.
void record_pipeline_events(const Pipeline& pipe);

// The pipeline's source and stages into `sink` (left unfinished); not for
// a relationship scan source.
std::optional<ExecError> feed_pipeline(walker::Walker& w, const Pipeline& pipe, Sink& sink);

// The rows of the pipeline; none when this run leaves it to the row
// executor (a row cap is in force: the row executor counts every
// operator's rows against it).
std::optional<walker::RowsResult> run_pipeline(walker::Walker& w, const Pipeline& pipe);

}  // namespace velkor::query::batch
