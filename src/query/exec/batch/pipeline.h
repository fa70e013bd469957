// File: query/exec/batch/pipeline.h
//
// Running one pipeline of the physical plan: the label scan reads the
// label's live nodes over the merged view (tables, memtable, deletions,
// several tables per label: storage/read/label_projected_scan.h) with the
// pushed column tests, then hands them on kBatchRows at a time. A batch
// (BatchData) fetches a property column only when an expression first
// reads it, for the rows still selected. Filters narrow the selection,
// projections fill value slots, and the sink folds the batch. The sink's
// rows are what the row executor would have made at the pipeline's root.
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

#include "query/exec/batch/physical_plan.h"
#include "query/exec/walker/run.h"
#include "storage/read/label_projected_scan.h"
#include "storage/read/node_scan_columns.h"

namespace velkor::query::batch {

// Where a property column's values come from: a flat typed array per node
// table (read at each node's table row), or the stored values the scan
// gave (column `scanned` of its values).
struct ColumnSource {
  bool typed = false;
  bool floats = false;
  std::vector<std::shared_ptr<const storage::TypedScanArray>> arrays;  // by table position
  size_t scanned = 0;
};

// One batch of a pipeline's source rows, as the stages and the sink read
// it: the label scan's nodes (LabelBatchData) or the relationship scan's
// relationships (relationship_scan.h). The scanned entity is the name
// bound as SlotRef{node: true}.
class BatchData : public BatchInput {
 public:
  virtual Vec& slot_mut(size_t s) = 0;
  // Row i with every name of `scope` bound.
  virtual Row scope_row(uint32_t i, const std::map<std::string, SlotRef>& scope) = 0;
  // The id of row i's scanned node (for a relationship, its key node).
  virtual const core::NodeId& id_at(uint32_t i) const = 0;
  // The stored values of property column `column` for the batch's rows (a
  // coded column's equal values share one pointer); empty when the column
  // is not read from stored values.
  virtual std::span<const core::PropertyValue* const> property_values(size_t column) const {
    (void)column;
    return {};
  }
  // The names that the row evaluator's rows hold at the current stage.
  virtual void set_scope(const std::map<std::string, SlotRef>* scope) = 0;
};

class LabelBatchData final : public BatchData {
 public:
  LabelBatchData(const storage::ProjectedNodes& nodes, const std::vector<ColumnSource>& sources, const Pipeline& pipe);
  // The batch of nodes [first, first + n) of the scan.
  void reset(size_t first, size_t n);
  size_t size() const override { return n_; }
  const Vec& property(size_t column, const Selection& sel) override;
  const Vec& slot(size_t s) const override { return slots_[s]; }
  Vec& slot_mut(size_t s) override { return slots_[s]; }
  Row row_at(uint32_t i, const std::vector<std::string>& names) override;
  Row scope_row(uint32_t i, const std::map<std::string, SlotRef>& scope) override;
  const core::NodeId& id_at(uint32_t i) const override { return nodes_.ids[first_ + i]; }
  // Empty for a column read from typed arrays.
  std::span<const core::PropertyValue* const> property_values(size_t column) const override {
    if (sources_[column].typed) return {};
    return std::span<const core::PropertyValue* const>(nodes_.values[sources_[column].scanned]).subspan(first_, n_);
  }
  core::NodeValue node_at(uint32_t i) const;
  void set_scope(const std::map<std::string, SlotRef>* scope) override { scope_ = scope; }

 private:
  // Row i's value of a property column, null for none.
  core::RuntimeValue value_of(size_t column, uint32_t i) const;

  const storage::ProjectedNodes& nodes_;
  const std::vector<ColumnSource>& sources_;
  const Pipeline& pipe_;
  size_t first_ = 0;
  size_t n_ = 0;
  std::vector<Vec> columns_;
  std::vector<uint8_t> fetched_;
  std::vector<Vec> slots_;
  const std::map<std::string, SlotRef>* scope_ = nullptr;
};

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

class Sink {
 public:
  virtual ~Sink() = default;
  virtual std::optional<ExecError> consume(BatchData& batch, const Selection& sel) = 0;
  // Whether the sink needs no more rows.
  virtual bool done() const { return false; }
  virtual walker::RowsResult finish() = 0;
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

// The rows of the pipeline; none when this run leaves it to the row
// executor (a row cap is in force: the row executor counts every
// operator's rows against it).
std::optional<walker::RowsResult> run_pipeline(walker::Walker& w, const Pipeline& pipe);

}  // namespace velkor::query::batch
