// File: query/exec/batch/slice_fold.h
//
// The slice fold: a folding Expand (ExpandStage::folds) whose held
// conjuncts and carried aggregates read nothing but its relationship's
// properties (no target, no value of the row, no slot) folds each source's
// relationships straight from the type's columns (relationship_columns.h).
// A source's relationships there are one slice [first, end) of every
// column, so the Expand lists no partner and binds no row per
// relationship: it gathers the slices' positions of the sources of a batch
// (those whose target the target scan holds, by the place its relationship
// keeps; all of them where the tables' row-aligned degrees tell that every
// relationship ends at a live node with the target's label,
// step_ends_all_live), tests the held conjuncts and works out the aggregates' arguments
// over those positions as column batches of their own (EdgeSliceBatch: the
// columns read at the positions), and folds the values into each source's
// states and count in one typed loop. Each source's slices are taken in
// the order the Expand lists them (type by type, outgoing then incoming,
// partners ascending), so the states get the values a bound fold gives
// them in the same order.
//
// With one type taken one way from the scanned nodes, where the tables
// tell every end live, each held conjunct and argument cannot fail, and
// the node table's rows lay the step out (row_aligned_degrees.h), the
// columns are read without keys or partners (only the asked properties'
// arrays, kept in the byte cache): a source's slice is then its node
// table row's relationships in the laid out step, no key searched.
//
// Where a source meets several input rows (the rows of a step below), its
// outcome is kept by its place among the keys of the type's columns (one
// type, one direction) and the later rows take it as it is. A row that
// binds a relationship of `apart` (bound below, held apart by the
// uniqueness test) starting at its source, as the step goes, is folded
// alone, leaving out the relationships of its slices equal to it (same
// type and ends).
//
// Chosen when the plan is made (mark_slice_folds, physical_plan_fits.h)
// where the Expand folds without keys, comparison with the row's value,
// guards or closing step, and each held conjunct but the uniqueness test
// cannot fail. At run time it needs the type's columns and (unless every
// end is live) the target scan that the Expand reads for many sources;
// short of them (few sources) the Expand folds its bound rows as before.
// EXPLAIN shows it as a BatchExpandFold whose detail ends in "slices".
// VELKOR_SLICE_FOLDS=0 plans none (the plan cache keys on it).
//
// Internal to the executor. Thread safety: one run, one thread.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "query/exec/batch/batch_data.h"
#include "query/exec/batch/expr.h"
#include "query/exec/walker/aggregate_state.h"
#include "storage/read/row_aligned_degrees.h"

namespace velkor::query::batch {

class RelationshipColumns;

// Whether folding Expands may fold their sources' slices straight
// (VELKOR_SLICE_FOLDS, default on).
bool slice_folds_enabled();

// A batch of relationships of one type's columns, one direction: row i is
// the relationship at position edges()[i] of the columns, listed from the
// source of input row parents()[i] of `in` (variable `source_var`).
// Expressions over it may read the properties of relationship variable
// `rel_var` alone; a row the batch evaluator cannot take is built with that
// variable bound to the relationship (its pipeline properties).
class EdgeSliceBatch final : public BatchInput {
 public:
  EdgeSliceBatch(const Pipeline& pipe, size_t rel_var, size_t source_var)
      : pipe_(pipe), rel_var_(rel_var), source_var_(source_var) {}
  // Empties the batch for relationships of `columns` (type `type`, listed
  // from their targets where `incoming`) from the rows of `in`.
  void reset(const BatchData& in, const RelationshipColumns& columns, const std::string& type, bool incoming);
  void add(uint32_t edge, uint32_t parent) {
    edges_.push_back(edge);
    parents_.push_back(parent);
  }
  const std::vector<uint32_t>& edges() const { return edges_; }
  const std::vector<uint32_t>& parents() const { return parents_; }
  const BatchData& input() const { return *in_; }
  const RelationshipColumns* columns() const { return columns_; }
  void set_scope(const std::map<std::string, SlotRef>* scope) { scope_ = scope; }

  size_t size() const override { return edges_.size(); }
  const Vec& property(size_t column, const Selection& sel) override;
  const Vec& slot(size_t slot) const override;
  Row row_at(uint32_t i, const std::vector<std::string>& names) override;
  bool rels_apart(const std::vector<size_t>& vars, uint32_t i) const override;
  bool same_node(size_t a, size_t b, uint32_t i) const override;

  // Row i with every name of `scope` it binds.
  Row scope_row(uint32_t i, const std::map<std::string, SlotRef>& scope);

 private:
  core::RuntimeValue relationship_at(uint32_t i) const;

  const Pipeline& pipe_;
  size_t rel_var_;
  size_t source_var_;
  const BatchData* in_ = nullptr;
  const RelationshipColumns* columns_ = nullptr;
  const std::string* type_ = nullptr;
  bool incoming_ = false;
  const std::map<std::string, SlotRef>* scope_ = nullptr;
  std::vector<uint32_t> edges_;
  std::vector<uint32_t> parents_;
  // Per pipeline property column: its Vec over the batch, once made.
  std::vector<Vec> made_;
  std::vector<uint8_t> have_;
  Vec empty_;
};

// What a slice-folding Expand keeps across its input batches.
struct SliceFoldState {
  bool decided = false;
  bool usable = false;  // the columns and target scan are read
  // The tables tell that every relationship ends at a live target (with
  // its label): none is looked up.
  bool all_present = false;
  // The columns read without their ends (one type one way, sources the
  // scanned nodes): each source's slice is the step's relationships of its
  // node table row.
  std::optional<storage::RowAlignedStep> step;
  std::unique_ptr<EdgeSliceBatch> batch;
  std::vector<walker::AggregateState> fresh;
  // Sources folded for each row of the batch in hand: the rows' states.
  std::vector<std::vector<walker::AggregateState>> row_states;
  // Sources that repeat: per key of the type's columns, its kept outcome
  // (kNone: not met); the outcomes' states and counts.
  static constexpr uint32_t kNone = UINT32_MAX;
  std::vector<uint32_t> kept_of_key;
  std::deque<std::vector<walker::AggregateState>> kept_states;
  std::vector<uint64_t> kept_counts;
  // Per input row of the batch in hand: its outcome's place (kNone: folded
  // for the row alone).
  std::vector<uint32_t> row_kept;
  std::vector<uint32_t> leads;  // rows whose sources' slices the batch folds into kept outcomes
  // The row in hand's relationships of `apart` among its slices: (type,
  // incoming, partner) each.
  struct Apart {
    uint32_t type = 0;
    bool incoming = false;
    core::NodeId partner;
  };
  std::vector<Apart> apart;
  Selection sel;
  Selection kept;
  Vec value;
};

}  // namespace velkor::query::batch
