// File: query/exec/batch/link_binds.h
//
// The batch form of an ExpandInto whose relationships make rows of their
// own: its relationship read by the operators above (its properties
// tested, aggregated or returned), or the step able to link two nodes by
// more than one relationship (several types, or either direction). Each
// row goes on once per relationship of the step's types and direction
// between its two nodes, with it bound beside the row's other variables
// (EXPLAIN's BatchExpandIntoBind), in the row executor's order: per type,
// the relationship going out, then the one coming in (a self-loop once).
// A type holds at most one relationship per ordered pair of nodes, so a
// step of one type in one direction keeps or drops each row and binds in
// place. The relationships of the row's other steps (`apart`) are no link,
// which keeps relationship uniqueness.
//
// Found by key: the end bound lower in the pipeline (whose node repeats
// over consecutive rows) is looked up among the type's keys that way, and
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
#include <functional>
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

// Whether an ExpandInto whose relationships make rows may run in a
// pipeline (VELKOR_BIND_LINKS, default on).
bool bound_links_enabled();

// Whether ExpandInto `op` links two nodes by at most one relationship: one
// type, one direction.
bool links_once(const plan::Expand& op);

class LinkBinder {
 public:
  using Emit = std::function<std::optional<ExecError>(BatchData&, Selection&)>;

  LinkBinder(walker::Walker& w, const Pipeline& pipe, const LinkTestStage& stage, const storage::ProjectedNodes& nodes,
             const std::vector<ColumnSource>& sources);
  ~LinkBinder();
  // Hands on the rows `sel` of `batch` once per relationship, bound.
  std::optional<ExecError> run(BatchData& batch, Selection& sel, const Emit& emit);

 private:
  // One type read one way: keyed by its relationships' sources (kOut) or
  // targets (kIn).
  struct Side;
  Side& side(uint32_t type, bool keyed_by_target);
  // The relationship of `type` from `src` to `dst`, or none.
  core::Result<std::optional<RelRow>, ExecError> find(uint32_t type, const core::NodeId& src, const core::NodeId& dst,
                                                      bool key_is_src);

  walker::Walker& w_;
  const Pipeline& pipe_;
  const LinkTestStage& stage_;
  const std::vector<std::string>* types_ = nullptr;
  bool key_is_source_ = true;  // the step's source is the end bound lower
  uint64_t rows_seen_ = 0;
  std::deque<Side> sides_;
  HeldMemory held_{"ExpandInto"};
  BatchData out_;
  std::vector<uint8_t> all_slots_;
};

}  // namespace velkor::query::batch
