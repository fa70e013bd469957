// File: query/exec/batch/link_binds.h
//
// The batch form of an ExpandInto whose relationship the operators above
// read (its properties tested, aggregated or returned): between the two
// nodes a row binds, the relationship of the step's one type in its one
// direction, bound in place beside the row's other variables (EXPLAIN's
// BatchExpandIntoBind). A type holds at most one relationship per ordered
// pair of nodes, so a row is kept once with it or dropped: no row is made.
// The relationships of the row's other steps (`apart`, held as for the
// plain link test) are no link, which keeps relationship uniqueness.
//
// Found by key: the end bound lower in the pipeline (whose node repeats
// over consecutive rows) is looked up among the type's keys one way, and
// the other end among its ascending partners there. Once the rows passed
// reach what reading the type whole costs (as for an Expand), the
// relationships are read whole as columns with the properties the pipeline
// reads (relationship_columns.h) and each row bound to its position; until
// then the key's relationships are read as records (once per run of rows
// sharing it) and searched alike.
//
// An Expand below that opens the cycle this step closes still narrows its
// partners to the ones the step links (closing_steps.h).
//
// VELKOR_BIND_LINKS=0 leaves such an ExpandInto to the row executor (the
// switch is part of the plan cache's key).
//
// Internal to the executor. Thread safety: one run, one thread. The
// records bound stay valid until the next batch is bound.
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "query/exec/batch/batch_data.h"
#include "query/exec/batch/relationship_columns.h"
#include "query/exec/limits_held.h"
#include "query/exec/walker/run.h"
#include "storage/read/edge_record.h"

namespace velkor::query::batch {

// Whether an ExpandInto whose relationship is read may bind it in a
// pipeline (VELKOR_BIND_LINKS, default on).
bool bound_links_enabled();

class LinkBinder {
 public:
  LinkBinder(walker::Walker& w, const Pipeline& pipe, const LinkTestStage& stage);
  // Binds the relationship of each row of `sel` in `batch`, dropping the
  // rows without one.
  std::optional<ExecError> run(BatchData& batch, Selection& sel);

 private:
  // Reads the type whole once enough rows have passed.
  std::optional<ExecError> maybe_read_columns(size_t rows);
  // The position of the relationship of `key` to `partner` in the columns.
  std::optional<uint32_t> position(const core::NodeId& key, const core::NodeId& partner);
  // That relationship's record, read with the key's others.
  core::Result<const storage::EdgeRecord*, ExecError> record(const core::NodeId& key, const core::NodeId& partner);

  walker::Walker& w_;
  const Pipeline& pipe_;
  const LinkTestStage& stage_;
  const std::string& type_;
  bool incoming_ = false;  // the step runs from its target to its source
  bool keyed_by_target_ = false;
  uint64_t rows_seen_ = 0;
  uint64_t due_ = 0;
  bool columns_tried_ = false;
  std::unique_ptr<RelationshipColumns> columns_;
  HeldMemory held_{"ExpandInto"};
  // The last key looked up and its positions, or its records (the
  // records of every key read for the current batch are kept).
  std::optional<core::NodeId> last_key_;
  std::pair<uint64_t, uint64_t> last_range_{0, 0};
  std::deque<std::vector<storage::EdgeRecord>> records_;
};

}  // namespace velkor::query::batch
