// BatchData: the variables, columns and slots of one batch of rows.
#include "query/exec/batch/batch_data.h"

#include <algorithm>
#include <cstring>

#include "query/exec/batch/relationship_columns.h"
#include "query/exec/walker/run.h"

namespace velkor::query::batch {

// Sizes the outer vectors once, one entry per variable, property column or slot of the pipeline;
// the per-row vectors inside are sized later, by reset, extend_from and the bind calls. The nodes,
// sources and pipeline are held by reference, so they must outlive the batch.
BatchData::BatchData(const storage::ProjectedNodes& nodes, const std::vector<ColumnSource>& sources,
                     const Pipeline& pipe)
    : slots_(pipe.slot_count), nodes_(nodes), sources_(sources), pipe_(pipe), ids_(pipe.vars.size()), nodes_at_(pipe.vars.size()),
      rels_(pipe.vars.size()), bound_(pipe.vars.size(), 0), var_scans_(pipe.vars.size(), nullptr),
      scan_at_(pipe.vars.size()), scan_column_(pipe.properties.size(), -1), columns_(pipe.properties.size()),
      fetched_(pipe.properties.size(), 0), have_(pipe.properties.size()) {}

// Reuses the batch's storage for a new run of scan positions: reset(1024, 3) makes scan_rows_
// 1024, 1025, 1026. Variable 0, the scanned node, is the one variable bound afterwards. Clearing
// fetched_ is what invalidates the columns made for the previous rows; their vectors stay in
// columns_ until property() makes them again.
void BatchData::reset(size_t first, size_t n) {
  from_scan_ = true;
  first_ = first;
  n_ = n;
  scan_rows_.resize(n);
  for (size_t i = 0; i < n; ++i) scan_rows_[i] = static_cast<uint32_t>(first + i);
  std::fill(bound_.begin(), bound_.end(), 0);
  bound_[0] = 1;
  weights_.clear();
  matched_.clear();
  met_again_.clear();
  carried_ = nullptr;
  std::fill(fetched_.begin(), fetched_.end(), 0);
  for (Vec& slot : slots_) slot = Vec();
}

// Parents may repeat or skip rows: {0, 0, 2} makes rows 0 and 1 copies of the parent's row 0 and
// row 2 a copy of its row 2. Each index must be below the parent's size, as none is checked. The
// matched counts, met-again counts and carried states are dropped here, not inherited.
void BatchData::extend_from(const BatchData& parent, std::span<const uint32_t> parents,
                            const std::vector<uint8_t>& live_slots) {
  from_scan_ = false;
  n_ = parents.size();
  scan_rows_.resize(n_);
  for (size_t i = 0; i < n_; ++i) scan_rows_[i] = parent.scan_rows_[parents[i]];
  bound_ = parent.bound_;
  scan_column_ = parent.scan_column_;
  // Starts at 1 because variable 0 is held as a scan position, already copied through scan_rows_.
  for (size_t v = 1; v < pipe_.vars.size(); ++v) {
    if (pipe_.vars[v].relationship) {
      // Resized before the bound check, here and for the node vectors below, so that bind_rel,
      // bind_node and bind_scanned can write by row index into a variable this batch is about to
      // bind.
      rels_[v].resize(n_);
      if (bound_[v] == 0) continue;
      for (size_t i = 0; i < n_; ++i) rels_[v][i] = parent.rels_[v][parents[i]];
    } else {
      ids_[v].resize(n_);
      nodes_at_[v].resize(n_);
      scan_at_[v].resize(n_);
      if (bound_[v] == 0) continue;
      var_scans_[v] = parent.var_scans_[v];
      for (size_t i = 0; i < n_; ++i) {
        ids_[v][i] = parent.ids_[v][parents[i]];
        nodes_at_[v][i] = parent.nodes_at_[v][parents[i]];
      }
      // Without a scan the places mean nothing, since reads then go through nodes_at_; copying
      // them is skipped.
      if (var_scans_[v] != nullptr) {
        for (size_t i = 0; i < n_; ++i) scan_at_[v][i] = parent.scan_at_[v][parents[i]];
      }
    }
  }
  weights_.clear();
  matched_.clear();
  met_again_.clear();
  carried_ = nullptr;
  // An unweighted parent leaves weights_ empty, which weight() reads as 1 for each row.
  if (!parent.weights_.empty()) {
    weights_.resize(n_);
    for (size_t i = 0; i < n_; ++i) weights_[i] = parent.weights_[parents[i]];
  }
  // The parent's columns are numbered by the parent's rows, so none is taken over; property()
  // makes them again for the new rows when they are read.
  std::fill(fetched_.begin(), fetched_.end(), 0);
  for (size_t s = 0; s < slots_.size(); ++s) {
    slots_[s] = live_slots[s] != 0 ? gather_vec(parent.slots_[s], parents) : Vec();
  }
}

// Both spans are expected to hold one entry per row of the batch. A null value pointer is allowed:
// property reads then give null and entity_at gives the node no labels. Clearing var_scans_
// matters, because a scan left there would take precedence over these values.
void BatchData::bind_nodes(size_t var, std::span<const core::NodeId> ids,
                           std::span<const core::NodeValue* const> values) {
  ids_[var].assign(ids.begin(), ids.end());
  nodes_at_[var].assign(values.begin(), values.end());
  scan_at_[var].assign(ids.size(), 0);
  var_scans_[var] = nullptr;
  bound_[var] = 1;
}

// Resolves each property column of `var` to its position in the scan once, so that row reads need
// no name lookup. With names {a, b}, property b gets 1 and property c gets -1, which reads as null
// while a scan is set.
void BatchData::set_node_scan(size_t var, const storage::ProjectedNodes* scan, const std::vector<std::string>& names) {
  var_scans_[var] = scan;
  for (size_t c = 0; c < pipe_.properties.size(); ++c) {
    if (pipe_.properties[c].var != var) continue;
    auto it = std::find(names.begin(), names.end(), pipe_.properties[c].name);
    scan_column_[c] = scan == nullptr || it == names.end() ? -1 : static_cast<int>(it - names.begin());
  }
}

// Copies the column positions along with the scan, as either is meaningless without the other.
// Columns are matched by index, so `from` must number its properties as this batch's pipeline
// does.
void BatchData::copy_node_scan(size_t var, const BatchData& from) {
  var_scans_[var] = from.var_scans_[var];
  for (size_t c = 0; c < pipe_.properties.size(); ++c) {
    if (pipe_.properties[c].var == var) scan_column_[c] = from.scan_column_[c];
  }
}

std::span<const core::PropertyValue* const> BatchData::property_values(size_t column) const {
  const PropertyRef& ref = pipe_.properties[column];
  // A subspan can stand for the batch only while its rows are consecutive scan positions; after
  // extend_from they may repeat or jump, so the caller gets an empty span and has to read another
  // way.
  if (!from_scan_ || ref.var != 0 || sources_[column].typed || sources_[column].unread) return {};
  return std::span<const core::PropertyValue* const>(nodes_.values[sources_[column].scanned]).subspan(first_, n_);
}

// Makes a column of the scanned node from one of three places: nothing (unread, all null), the
// flat typed arrays, or the stored values. The result has n_ entries whatever the selection, so
// row i is always at index i, and only the selected rows are filled.
Vec BatchData::scan_column(size_t column, const Selection& sel) const {
  const ColumnSource& source = sources_[column];
  if (source.unread) return vec_from_properties(std::vector<const core::PropertyValue*>(n_, nullptr), sel);
  if (source.typed) {
    Vec v = make_vec(source.floats ? VecKind::kFloat : VecKind::kInt, n_);
    for (uint32_t i : sel) {
      // Two steps lead to a number: the row's scan position gives a placement, whose table picks
      // the array and whose row picks the word in it. A row with no value present is skipped
      // before its null mark is cleared.
      const storage::ProjectedNodes::Placement& at = nodes_.placements[scan_rows_[i]];
      const storage::TypedScanArray& array = *source.arrays[at.table];
      if (array.present[at.row] == 0) continue;
      v.nulls[i] = 0;
      if (source.floats) {
        // The word holds the double's bit pattern, so it is copied bitwise; a cast would convert
        // the integer's value instead.
        std::memcpy(&v.floats[i], &array.words[at.row], sizeof(double));
      } else {
        v.ints[i] = static_cast<int64_t>(array.words[at.row]);
      }
    }
    return v;
  }
  const auto& values = nodes_.values[source.scanned];
  // Consecutive positions let the stored pointers be passed on as they lie; otherwise they are
  // first picked row by row into a batch-sized vector.
  if (from_scan_) return vec_from_properties(std::span(values).subspan(first_, n_), sel);
  std::vector<const core::PropertyValue*> picked(n_, nullptr);
  for (uint32_t i : sel) picked[i] = values[scan_rows_[i]];
  return vec_from_properties(picked, sel);
}

// Keeps each column after its first read. fetched_ tells whether columns_ belongs to the current
// rows, and have_ marks which rows it was filled for. A column made for rows {0, 2} serves a
// request for {2}, but a request for {2, 3} makes it again for {0, 2, 3}. Remaking assigns to the
// same element, so a reference returned earlier then sees the wider column.
const Vec& BatchData::property(size_t column, const Selection& sel) {
  // A Filter only narrows the selection, but CASE reads its branches for
  // other rows than its conditions: a column is made again, for every row
  // it was made for and the new ones, when a row was not among them.
  std::vector<uint8_t>& have = have_[column];
  if (fetched_[column] != 0) {
    bool all = true;
    for (uint32_t i : sel) {
      if (have[i] == 0) {
        all = false;
        break;
      }
    }
    if (all) return columns_[column];
    for (uint32_t i : sel) have[i] = 1;
    Selection wider;
    for (uint32_t i = 0; i < n_; ++i) {
      if (have[i] != 0) wider.push_back(i);
    }
    columns_[column] = make_column(column, wider);
    return columns_[column];
  }
  // have_ may still describe an earlier batch of another size, so it is rebuilt whole before the
  // rows are marked.
  have.assign(n_, 0);
  for (uint32_t i : sel) have[i] = 1;
  columns_[column] = make_column(column, sel);
  fetched_[column] = 1;
  return columns_[column];
}

// Picks the reader by how the variable is held, in this order: the scanned node, a relationship, a
// node placed in a scan, a node read by itself. value_of makes the same choices for one row, so a
// change to either has to be matched in the other.
Vec BatchData::make_column(size_t column, const Selection& sel) const {
  const PropertyRef& ref = pipe_.properties[column];
  if (ref.var == 0) return scan_column(column, sel);
  if (pipe_.vars[ref.var].relationship) {
    return relationship_property_vec(std::span<const RelRow>(rels_[ref.var]).first(n_), column, ref.name, sel);
  }
  if (const storage::ProjectedNodes* scan = var_scans_[ref.var]) {
    std::vector<const core::PropertyValue*> picked(n_, nullptr);
    // A property the scan does not hold leaves each pointer null, so the column comes out null
    // without falling back to nodes_at_.
    if (scan_column_[column] >= 0) {
      const auto& values = scan->values[static_cast<size_t>(scan_column_[column])];
      for (uint32_t i : sel) picked[i] = values[scan_at_[ref.var][i]];
    }
    return vec_from_properties(picked, sel);
  }
  std::vector<core::RuntimeValue> values(n_);
  for (uint32_t i : sel) {
    const core::NodeValue* node = nodes_at_[ref.var][i];
    if (node == nullptr) continue;
    auto it = node->properties.find(ref.name);
    if (it != node->properties.end()) values[i] = it->second;
  }
  return vec_from_values(std::move(values), sel);
}

// The one-row counterpart of property(), used by entity_at. It reads the sources directly and
// neither uses nor fills columns_, so it can be const and works for rows outside any selection.
core::RuntimeValue BatchData::value_of(size_t column, uint32_t i) const {
  const PropertyRef& ref = pipe_.properties[column];
  if (ref.var != 0) {
    if (pipe_.vars[ref.var].relationship) return relationship_property_value(rels_[ref.var][i], column, ref.name);
    if (const storage::ProjectedNodes* scan = var_scans_[ref.var]) {
      if (scan_column_[column] < 0) return core::RuntimeValue();
      const core::PropertyValue* v = scan->values[static_cast<size_t>(scan_column_[column])][scan_at_[ref.var][i]];
      return v == nullptr || v->is_null() ? core::RuntimeValue() : walker::runtime_from_property(*v);
    }
    const core::NodeValue* node = nodes_at_[ref.var][i];
    if (node == nullptr) return core::RuntimeValue();
    auto it = node->properties.find(ref.name);
    return it == node->properties.end() ? core::RuntimeValue() : it->second;
  }
  const ColumnSource& source = sources_[column];
  if (source.unread) return core::RuntimeValue();
  const size_t k = scan_rows_[i];
  if (source.typed) {
    const storage::ProjectedNodes::Placement& at = nodes_.placements[k];
    const storage::TypedScanArray& array = *source.arrays[at.table];
    if (array.present[at.row] == 0) return core::RuntimeValue();
    if (!source.floats) return core::RuntimeValue(static_cast<int64_t>(array.words[at.row]));
    double d;
    std::memcpy(&d, &array.words[at.row], sizeof(double));
    return core::RuntimeValue(d);
  }
  const core::PropertyValue* v = nodes_.values[source.scanned][k];
  if (v == nullptr || v->is_null()) return core::RuntimeValue();
  return walker::runtime_from_property(*v);
}

// Builds the value from the pipeline's property columns alone, so properties the plan does not
// list are absent. A null property is left out of the map instead of being stored as null. For a
// relationship the type pointer is dereferenced unchecked, so the row must bind one that has a
// type.
core::RuntimeValue BatchData::entity_at(size_t var, uint32_t i) const {
  if (pipe_.vars[var].relationship) {
    const RelRow& rel = rels_[var][i];
    core::RelValue value;
    value.edge_type = *rel.type;
    value.src = rel.src;
    value.dst = rel.dst;
    for (size_t c = 0; c < pipe_.properties.size(); ++c) {
      if (pipe_.properties[c].var != var) continue;
      core::RuntimeValue v = value_of(c, i);
      if (!v.is_null()) value.properties.emplace(pipe_.properties[c].name, std::move(v));
    }
    return core::RuntimeValue(std::move(value));
  }
  core::NodeValue node;
  if (var == 0) {
    const size_t k = scan_rows_[i];
    node.id = nodes_.ids[k];
    // Label sets are stored once and shared: label_set[k] is the index of node k's set in
    // label_sets.
    const auto& labels = nodes_.label_sets[nodes_.label_set[k]];
    node.labels = core::LabelSet(labels.begin(), labels.end());
  } else {
    node.id = ids_[var][i];
    if (const storage::ProjectedNodes* scan = var_scans_[var]) {
      const auto& labels = scan->label_sets[scan->label_set[scan_at_[var][i]]];
      node.labels = core::LabelSet(labels.begin(), labels.end());
    } else if (const core::NodeValue* read = nodes_at_[var][i]) {
      node.labels = read->labels;
    }
  }
  for (size_t c = 0; c < pipe_.properties.size(); ++c) {
    if (pipe_.properties[c].var != var) continue;
    core::RuntimeValue v = value_of(c, i);
    if (!v.is_null()) node.properties.emplace(pipe_.properties[c].name, std::move(v));
  }
  return core::RuntimeValue(std::move(node));
}

// Skips the property lookups of entity_at, which comparing and keying do not need. Relationships
// are fetched through the virtual rel_at, so a derived batch's own binding is honoured.
Vec BatchData::identity_vec(size_t var, const Selection& sel) const {
  Vec out = make_vec(VecKind::kAny, n_);
  const bool relationship = pipe_.vars[var].relationship;
  for (uint32_t i : sel) {
    if (relationship) {
      const RelRow& rel = rel_at(var, i);
      out.any[i] = core::RuntimeValue(core::RelValue{*rel.type, rel.src, rel.dst, {}});
    } else {
      core::NodeValue node;
      node.id = id_at(var, i);
      out.any[i] = core::RuntimeValue(std::move(node));
    }
  }
  return out;
}

// set_scope must have been called first, as scope_ starts null. A name outside the scope, or an
// entity not bound yet, gets no entry in the row at all, which differs from an entry holding null.
Row BatchData::row_at(uint32_t i, const std::vector<std::string>& names) {
  Row row;
  for (const std::string& name : names) {
    auto it = scope_->find(name);
    if (it == scope_->end()) continue;
    if (it->second.entity) {
      if (bound_[it->second.slot] != 0) row.emplace(name, entity_at(it->second.slot, i));
    } else {
      row.emplace(name, slots_[it->second.slot].value_at(i));
    }
  }
  return row;
}

// Works from the scope passed in, not from scope_, and likewise leaves out entities that are not
// bound yet.
Row BatchData::scope_row(uint32_t i, const std::map<std::string, SlotRef>& scope) {
  Row row;
  for (const auto& [name, ref] : scope) {
    if (ref.entity) {
      if (bound_[ref.slot] != 0) row.emplace(name, entity_at(ref.slot, i));
    } else {
      row.emplace(name, slots_[ref.slot].value_at(i));
    }
  }
  return row;
}

// Compares each pair once: three variables give (0,1), (0,2) and (1,2). Two relationships are the
// same when source, target and type agree. Type pointers are compared first, which spares the
// string comparison when both rows share one type string.
bool BatchData::rels_apart(const std::vector<size_t>& vars, uint32_t i) const {
  for (size_t a = 0; a < vars.size(); ++a) {
    for (size_t b = a + 1; b < vars.size(); ++b) {
      const RelRow& x = rel_at(vars[a], i);
      const RelRow& y = rel_at(vars[b], i);
      if (x.none || y.none) continue;
      if (x.src == y.src && x.dst == y.dst && (x.type == y.type || *x.type == *y.type)) return false;
    }
  }
  return true;
}

// Ints {5, 7, 9} at parents {2, 0, 0} become {9, 5, 5}. The kNull and kAny kinds return before the
// null marks are gathered: the first has no row data to copy, and the second carries its nulls
// inside the values.
Vec gather_vec(const Vec& v, std::span<const uint32_t> parents) {
  const size_t n = parents.size();
  Vec out;
  out.kind = v.kind;
  out.owned = v.owned;
  out.charge = v.charge;
  switch (v.kind) {
    case VecKind::kNull: return out;
    case VecKind::kAny:
      out.any.resize(n);
      for (size_t i = 0; i < n; ++i) out.any[i] = v.any[parents[i]];
      return out;
    default: break;
  }
  out.nulls.resize(n);
  for (size_t i = 0; i < n; ++i) out.nulls[i] = v.nulls[parents[i]];
  switch (v.kind) {
    case VecKind::kInt:
      out.ints.resize(n);
      for (size_t i = 0; i < n; ++i) out.ints[i] = v.ints[parents[i]];
      break;
    case VecKind::kFloat:
      out.floats.resize(n);
      for (size_t i = 0; i < n; ++i) out.floats[i] = v.floats[parents[i]];
      break;
    case VecKind::kBool:
      out.bools.resize(n);
      for (size_t i = 0; i < n; ++i) out.bools[i] = v.bools[parents[i]];
      break;
    case VecKind::kString:
      out.strings.resize(n);
      for (size_t i = 0; i < n; ++i) out.strings[i] = v.strings[parents[i]];
      break;
    default: break;
  }
  return out;
}

}  // namespace velkor::query::batch
