// File: query/exec/batch/batch_data.h
//
// BatchData: one batch of a pipeline's rows (at most kBatchRows). Each row
// binds the pipeline's variables: the scanned node (by its position in the
// label scan), and for each Expand below the batch its relationship
// (type, ends, and its stored properties where the plan reads them) and
// its target node (by id, with the properties the plan reads where it
// reads any); and the value slots the projections filled. A row may carry
// a weight: the number of rows it stands for, when an Expand counted
// relationships instead of binding them.
//
// A property column of a variable is made typed only when an expression
// first reads it, for the rows still selected (vector.h): numbers of the
// scanned node from the tables' flat typed arrays at its rows where each
// node is its row's only version, else from the stored values.
//
// Internal to the executor. Thread safety: one run, one thread. A batch
// borrows the scan's result, the column sources and what each Expand read
// (target nodes, relationship records) for as long as it is in use.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/node_id.h"
#include "core/property_value.h"
#include "core/runtime_value.h"
#include "query/exec/batch/physical_plan.h"
#include "query/exec/walker/aggregate_state.h"
#include "storage/read/label_projected_scan.h"
#include "storage/read/node_scan_columns.h"

namespace velkor::query::batch {

// Where a property column of the scanned node comes from: a flat typed
// array per node table (read at each node's table row), or the stored
// values the scan gave (column `scanned` of its values).
struct ColumnSource {
  bool typed = false;
  bool floats = false;
  std::vector<std::shared_ptr<const storage::TypedScanArray>> arrays;  // by table position
  size_t scanned = 0;
  // Read by nothing once the scan has tested it (tested_columns.h): null.
  bool unread = false;
};

class RelationshipColumns;

// The partial states a folding Expand carries for the rows of the batch it
// hands on (ExpandStage::carried): per row, the states of the row's
// relationships, one per carried aggregate (rows of one source share
// them); and the weight the row had before the count, which its states
// stand for that many times.
struct CarriedStates {
  std::vector<std::vector<walker::AggregateState>*> states;  // by row
  std::vector<uint64_t> times;
};

// A relationship a row binds: its identity (type, ends) and, where the
// plan reads its properties, its stored values (null: none read), or its
// position `edge` in its type's columns (relationship_columns.h).
struct RelRow {
  const std::string* type = nullptr;
  core::NodeId src;
  core::NodeId dst;
  const core::PropertyMap* properties = nullptr;
  const RelationshipColumns* columns = nullptr;
  uint32_t edge = 0;
  // Bound to no stored relationship (a row folded per node): equal to no
  // other relationship, another such one included.
  bool none = false;
};

// A source other than the label scan (the relationship scan) derives its
// batch from this one, overriding how its variables and columns are read.
class BatchData : public BatchInput {
 public:
  BatchData(const storage::ProjectedNodes& nodes, const std::vector<ColumnSource>& sources, const Pipeline& pipe);
  // The batch of scanned nodes [first, first + n).
  void reset(size_t first, size_t n);
  // A batch of `parents.size()` rows, row i a copy of `parent`'s row
  // parents[i] (its variables, the slots marked in `live_slots`, and its
  // weight); the caller then binds the new variables.
  void extend_from(const BatchData& parent, std::span<const uint32_t> parents,
                   const std::vector<uint8_t>& live_slots);
  void bind_node(size_t var, uint32_t i, const core::NodeId& id, const core::NodeValue* value) {
    ids_[var][i] = id;
    nodes_at_[var][i] = value;
  }
  // Binds row i's node of `var` to node `at` of a scan holding its
  // properties (set_node_scan).
  void bind_scanned(size_t var, uint32_t i, const core::NodeId& id, uint32_t at) {
    ids_[var][i] = id;
    nodes_at_[var][i] = nullptr;
    scan_at_[var][i] = at;
  }
  // Binds row i's scanned node to node `at` of the pipeline's scan.
  void bind_scan_row(uint32_t i, uint32_t at) { scan_rows_[i] = at; }
  // The nodes of `var` are read from `scan`, whose property columns are
  // `names` (null: from the values bind_node gave). `scan` must outlive
  // the batch's use.
  void set_node_scan(size_t var, const storage::ProjectedNodes* scan, const std::vector<std::string>& names);
  // The nodes of `var` are read as `from` reads them: its scan and the
  // places of the variable's property columns there.
  void copy_node_scan(size_t var, const BatchData& from);
  // Binds `var` on every row of a batch just reset to `ids` and the node
  // values read for them (a source other than the scan binds its node so);
  // the values must outlive the batch's use.
  void bind_nodes(size_t var, std::span<const core::NodeId> ids, std::span<const core::NodeValue* const> values);
  void bind_rel(size_t var, uint32_t i, const RelRow& rel) { rels_[var][i] = rel; }
  void mark_bound(size_t var) { bound_[var] = 1; }
  // Makes room for `var`'s relationships on every row, for a stage that
  // binds them in place (link_binds.h), and marks it bound.
  void bind_rels_in_place(size_t var) {
    rels_[var].resize(n_);
    bound_[var] = 1;
  }

  size_t size() const override { return n_; }
  const Vec& property(size_t column, const Selection& sel) override;
  const Vec& slot(size_t s) const override { return slots_[s]; }
  Vec& slot_mut(size_t s) { return slots_[s]; }
  Row row_at(uint32_t i, const std::vector<std::string>& names) override;
  bool rels_apart(const std::vector<size_t>& vars, uint32_t i) const override;
  bool same_node(size_t a, size_t b, uint32_t i) const override { return id_at(a, i) == id_at(b, i); }
  // Row i with every name of `scope` bound.
  Row scope_row(uint32_t i, const std::map<std::string, SlotRef>& scope);
  // The node of variable `var` at row i.
  const core::NodeId& id_at(size_t var, uint32_t i) const {
    return var == 0 ? nodes_.ids[scan_rows_[i]] : ids_[var][i];
  }
  // The scan that numbers the nodes of `var` (the label scan for the
  // scanned node, a target's scan where an Expand placed it), null when
  // its rows hold ids alone; and row i's place in it.
  const storage::ProjectedNodes* scan_of(size_t var) const { return var == 0 ? &nodes_ : var_scans_[var]; }
  uint32_t scan_place(size_t var, uint32_t i) const { return var == 0 ? scan_rows_[i] : scan_at_[var][i]; }
  virtual const RelRow& rel_at(size_t var, uint32_t i) const { return rels_[var][i]; }
  bool binds_relationship(size_t var) const { return pipe_.vars[var].relationship; }
  // The stored values of property column `column` (of the scanned node)
  // for the batch's rows (a coded column's equal values share one
  // pointer). Empty for a column read from typed arrays or of another
  // variable, and for a batch made by an Expand.
  virtual std::span<const core::PropertyValue* const> property_values(size_t column) const;
  // The row's weight (1 unless an Expand counted).
  uint64_t weight(uint32_t i) const { return weights_.empty() ? 1 : weights_[i]; }
  bool weighted() const { return !weights_.empty(); }
  std::vector<uint64_t>& weights_mut() {
    if (weights_.empty()) weights_.assign(n_, 1);
    return weights_;
  }
  // Of the rows row i stands for, how many bind the variables of the
  // optional step that counted it (the others bind them to null): its
  // weight where no optional step counted.
  uint64_t matched(uint32_t i) const { return matched_.empty() ? weight(i) : matched_[i]; }
  std::vector<uint64_t>& matched_mut() {
    if (matched_.empty()) matched_.assign(n_, 0);
    return matched_;
  }
  // Of the relationships the counting step below folded into row i's
  // weight, the rows' worth that the counting step above meets again
  // (ExpandStage::counts_met_again): 0 where none set it.
  uint64_t met_again(uint32_t i) const { return met_again_.empty() ? 0 : met_again_[i]; }
  std::vector<uint64_t>& met_again_mut() {
    if (met_again_.empty()) met_again_.assign(n_, 0);
    return met_again_;
  }
  // The states carried for the rows (null: none); set while the batch is
  // handed on by the Expand that folds them, which owns them.
  const CarriedStates* carried() const { return carried_; }
  void set_carried(const CarriedStates* carried) { carried_ = carried; }
  // The names that the row evaluator's rows hold at the current stage.
  void set_scope(const std::map<std::string, SlotRef>* scope) { scope_ = scope; }
  // The variable's value at row i as the row executor holds it (a node with
  // the pipeline's property columns of it; a relationship alike).
  virtual core::RuntimeValue entity_at(size_t var, uint32_t i) const;
  // The variable's identity at the selected rows, as values that compare
  // and key as the variable's values do (a node with its id alone, a
  // relationship with its type and ends).
  Vec identity_vec(size_t var, const Selection& sel) const;

 protected:
  size_t n_ = 0;
  std::vector<Vec> slots_;
  const std::map<std::string, SlotRef>* scope_ = nullptr;

 private:
  // Row i's value of a property column, null for none.
  core::RuntimeValue value_of(size_t column, uint32_t i) const;
  Vec scan_column(size_t column, const Selection& sel) const;
  Vec make_column(size_t column, const Selection& sel) const;

  const storage::ProjectedNodes& nodes_;
  const std::vector<ColumnSource>& sources_;
  const Pipeline& pipe_;
  bool from_scan_ = true;  // rows are scan positions first_ + i
  size_t first_ = 0;
  std::vector<uint32_t> scan_rows_;  // else each row's scan position
  // Per variable (unused entries empty): node ids, the target nodes read,
  // relationships; and whether the batch binds it yet.
  std::vector<std::vector<core::NodeId>> ids_;
  std::vector<std::vector<const core::NodeValue*>> nodes_at_;
  // Nodes read by a scan: the scan, each row's position in it, and per
  // property column its column in the scan (-1: none).
  std::vector<const storage::ProjectedNodes*> var_scans_;
  std::vector<std::vector<uint32_t>> scan_at_;
  std::vector<int> scan_column_;
  std::vector<std::vector<RelRow>> rels_;
  std::vector<uint8_t> bound_;
  std::vector<uint64_t> weights_;
  std::vector<uint64_t> matched_;
  std::vector<uint64_t> met_again_;
  const CarriedStates* carried_ = nullptr;
  std::vector<Vec> columns_;
  std::vector<uint8_t> fetched_;
  std::vector<std::vector<uint8_t>> have_;  // per column: the rows it was made for
};

// The rows of `v` at `parents`, in that order.
Vec gather_vec(const Vec& v, std::span<const uint32_t> parents);

}  // namespace velkor::query::batch
