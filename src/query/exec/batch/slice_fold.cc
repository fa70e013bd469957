// slice_fold: which folding Expands fold their sources' slices straight,
// and the batches of relationships they evaluate over (slice_fold.h).
#include "query/exec/batch/slice_fold.h"

#include <algorithm>

#include "core/switches.h"
#include "query/exec/batch/physical_plan_fits.h"
#include "query/exec/batch/relationship_columns.h"

namespace velkor::query::batch {
namespace {

// Whether `expr` reads no variable but `rel` (through its properties) and
// no value slot.
bool reads_relationship_alone(const BExpr& expr, const std::map<std::string, SlotRef>& names, const Pipeline& pipe,
                              size_t rel) {
  std::vector<uint8_t> vars;
  vars_read(expr, names, pipe.properties, vars);
  for (size_t v = 0; v < vars.size(); ++v) {
    if (vars[v] != 0 && v != rel) return false;
  }
  std::vector<uint8_t> slots(pipe.slot_count, 0);
  slots_read(expr, names, slots);
  return std::find(slots.begin(), slots.end(), 1) == slots.end();
}

bool slice_fold_fits(const Pipeline& pipe, const ExpandStage& e) {
  if (!e.folds() || !e.keyed.empty() || e.range || !e.guards.empty() || e.closing_step != nullptr ||
      e.fold_below) {
    return false;
  }
  if (std::find(e.held_per_row.begin(), e.held_per_row.end(), 1) != e.held_per_row.end()) return false;
  for (const auto& [s, c] : e.held) {
    const Stage& stage = pipe.stages[s];
    const BExpr& conjunct = stage.filter->compiled[c];
    // Uniqueness against the relationships of `apart`: the slices leave
    // out each row's own (slice_fold.h).
    if (conjunct.kind == BKind::kRelsApart) continue;
    if (!cannot_fail(conjunct) || !reads_relationship_alone(conjunct, stage.names, pipe, e.rel)) return false;
  }
  if (!e.carried.empty() && !pipe.aggregate) return false;
  for (size_t a : e.carried) {
    const std::optional<BExpr>& argument = pipe.aggregate->arguments[a];
    if (!argument || !reads_relationship_alone(*argument, pipe.sink_names, pipe, e.rel)) return false;
  }
  return true;
}

}  // namespace

bool slice_folds_enabled() { return core::switch_on("VELKOR_SLICE_FOLDS"); }

void mark_slice_folds(Pipeline& pipe) {
  if (!slice_folds_enabled()) return;
  for (Stage& stage : pipe.stages) {
    if (stage.expand) stage.expand->slice_fold = slice_fold_fits(pipe, *stage.expand);
  }
}

void EdgeSliceBatch::reset(const BatchData& in, const RelationshipColumns& columns, const std::string& type,
                           bool incoming) {
  in_ = &in;
  columns_ = &columns;
  type_ = &type;
  incoming_ = incoming;
  edges_.clear();
  parents_.clear();
  made_.resize(pipe_.properties.size());
  have_.assign(pipe_.properties.size(), 0);
}

const Vec& EdgeSliceBatch::property(size_t column, const Selection& sel) {
  (void)sel;
  // Made for every row of the batch: an expression may read it again for
  // more rows than the first did.
  if (have_[column] == 0) {
    made_[column] = pipe_.properties[column].var == rel_var_ ? edge_property_vec(*columns_, column, edges_)
                                                              : make_vec(VecKind::kNull, edges_.size());
    have_[column] = 1;
  }
  return made_[column];
}

const Vec& EdgeSliceBatch::slot(size_t slot) const {
  (void)slot;
  return empty_;  // the fold reads no slot (slice_fold_fits)
}

core::RuntimeValue EdgeSliceBatch::relationship_at(uint32_t i) const {
  const core::NodeId& source = in_->id_at(source_var_, parents_[i]);
  const core::NodeId& partner = columns_->partner(edges_[i]);
  core::RelValue value;
  value.edge_type = *type_;
  value.src = incoming_ ? partner : source;
  value.dst = incoming_ ? source : partner;
  for (size_t c = 0; c < pipe_.properties.size(); ++c) {
    if (pipe_.properties[c].var != rel_var_) continue;
    core::RuntimeValue v = edge_property_value(*columns_, c, edges_[i]);
    if (!v.is_null()) value.properties.emplace(pipe_.properties[c].name, std::move(v));
  }
  return core::RuntimeValue(std::move(value));
}

Row EdgeSliceBatch::row_at(uint32_t i, const std::vector<std::string>& names) {
  Row row;
  for (const std::string& name : names) {
    auto it = scope_->find(name);
    if (it != scope_->end() && it->second.entity && it->second.slot == rel_var_) row.emplace(name, relationship_at(i));
  }
  return row;
}

Row EdgeSliceBatch::scope_row(uint32_t i, const std::map<std::string, SlotRef>& scope) {
  Row row;
  for (const auto& [name, ref] : scope) {
    if (ref.entity && ref.slot == rel_var_) row.emplace(name, relationship_at(i));
  }
  return row;
}

bool EdgeSliceBatch::rels_apart(const std::vector<size_t>& vars, uint32_t i) const {
  (void)vars;
  (void)i;
  return true;  // uniqueness is kept as the slices are listed, never tested here
}

bool EdgeSliceBatch::same_node(size_t a, size_t b, uint32_t i) const {
  (void)i;
  return a == b;
}

}  // namespace velkor::query::batch
