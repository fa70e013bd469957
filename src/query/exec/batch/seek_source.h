// File: query/exec/batch/seek_source.h
//
// A pipeline source made of the rows of a node seek: a NodeById
// (`id(a) = $id`, `id(a) IN $list`) or a NodeByPropertyValue (`=` and IN
// through the value index, the unique lookup or the typed-column probe),
// over whatever input the row executor runs below it (one empty row, an
// UNWIND of a parameter list, an earlier clause's rows). The row executor
// makes the seek's rows, as it would for its own operator above, and the
// source turns them into batches: the sought node becomes a node variable
// of the pipeline (read from the node values the seek found, as an
// Expand's targets are), and every other name of the rows a value slot.
// Filters, projections, Expands and the sink then run over those batches
// as over a label scan's, in the rows' order (per input row, its nodes as
// the seek gives them), so the sinks give the row executor's answers.
//
// The pipeline's variable 0 is a placeholder no expression can name; the
// seek's node is variable 1, and the rows' other names slots 0.. in the
// order of `carried`.
//
// A seek whose input reads an outer row (an Argument under an Apply) is
// left to the row executor: the pipeline runs without one.
//
// Internal to the executor. Thread safety: a SeekSource is immutable and
// shared by the runs of a cached plan; SeekRows belongs to one run.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "query/exec/batch/batch_data.h"
#include "query/exec/batch/physical_plan.h"
#include "query/exec/walker/run.h"

namespace velkor::query::batch {

struct SeekSource {
  const plan::LogicalPlan* node = nullptr;  // the NodeById or NodeByPropertyValue
  std::string variable;                     // the node it binds
  std::optional<std::string> label;
  std::vector<std::string> carried;         // its input's names, one slot each
  const char* operator_name = "";           // as EXPLAIN shows it
};

// The seek source of `node`; null when it is no seek, or its input reads
// an outer row.
std::shared_ptr<const SeekSource> seek_source(const plan::LogicalPlan& node);

// Binds the source's names in a new pipeline: the placeholder, the sought
// node and one slot per carried name. REQUIRES: no variable or slot yet.
void bind_seek_source(const SeekSource& source, Pipeline& pipe, CompileScope& scope);

// One run's rows of the seek, handed out as batches.
class SeekRows {
 public:
  // The seek's rows (its input run by the row executor).
  static core::Result<SeekRows, ExecError> read(walker::Walker& w, const SeekSource& source);
  size_t size() const { return rows_.size(); }
  // Binds the batch's rows [first, first + batch.size()), after reset, to
  // the sought nodes and the carried values.
  void fill(BatchData& batch, size_t first) const;

 private:
  SeekRows(const SeekSource& source, walker::Rows rows) : source_(&source), rows_(std::move(rows)) {}
  const SeekSource* source_;
  walker::Rows rows_;
};

}  // namespace velkor::query::batch
