// RelationshipColumns: a type's relationships read whole as columns, and
// the batch columns of a relationship variable (relationship_columns.h).
#include "query/exec/batch/relationship_columns.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "query/exec/walker/run.h"
#include "storage/read/edge_columns_kept.h"
#include "storage/read/snapshot.h"

namespace velkor::query::batch {

// Gathers the names of the variable's properties, scans them in one go and points the spans at the
// ends that came back. A storage error is returned as an ExecError and no object is handed out.
core::Result<std::unique_ptr<RelationshipColumns>, ExecError> RelationshipColumns::read(
    const storage::Snapshot& snapshot, std::string_view edge_type, storage::EdgeDirection direction,
    const Pipeline& pipe, size_t var, bool ends) {
  auto out = std::make_unique<RelationshipColumns>();
  std::vector<std::string> names;
  out->of_pipe_.assign(pipe.properties.size(), -1);
  for (size_t c = 0; c < pipe.properties.size(); ++c) {
    if (pipe.properties[c].var != var) continue;
    // The next free place in `names` is the column's place in edges_. With pipeline variables 0,
    // 1, 1 and `var` 1, of_pipe_ becomes -1, 0, 1 and two names are scanned.
    out->of_pipe_[c] = static_cast<int>(names.size());
    names.push_back(pipe.properties[c].name);
  }
  auto scanned = storage::scan_edge_type_columns(snapshot, edge_type, direction, names, ends, /*share_ends=*/true);
  if (!scanned.ok()) return core::Err(walker::from_storage(scanned.error()));
  // The scan's result goes into its member before the spans are taken, because they only view
  // arrays reached through edges_ and hold just as long as those stay unchanged.
  out->edges_ = std::move(scanned).value();
  if (const auto& shared = out->edges_.shared_ends) {
    out->keys_ = shared->keys;
    out->offsets_ = shared->offsets;
    out->partners_ = shared->partners;
  } else {
    out->keys_ = out->edges_.keys;
    out->offsets_ = out->edges_.offsets;
    out->partners_ = out->edges_.partners;
  }
  return out;
}

// A binary search, so the keys must be ascending. offsets_ has one entry more than keys_: with
// offsets 0, 2, 5 the second key has positions 2 to 4, returned as {2, 5}.
std::pair<uint64_t, uint64_t> RelationshipColumns::edges_of(const core::NodeId& key) const {
  auto it = std::lower_bound(keys_.begin(), keys_.end(), key);
  // lower_bound stops at the first key not below the one asked for, which may be a different key.
  // When no keys were read, each lookup ends here with an empty range.
  if (it == keys_.end() || *it != key) return {0, 0};
  const auto k = static_cast<size_t>(it - keys_.begin());
  return {offsets_[k], offsets_[k + 1]};
}

// Counts 8 bytes a word and one a presence flag for typed columns. Stored values count by the size
// of the object alone, without what they may hold elsewhere.
uint64_t RelationshipColumns::held_bytes() const {
  // Shared ends are charged too: the statement holds them while it lives.
  uint64_t bytes = (keys_.size() + partners_.size()) * sizeof(core::NodeId) + offsets_.size() * 8;
  for (const storage::EdgeColumn& column : edges_.columns) {
    // A kept array is the byte cache's too; it is held here while it lives.
    if (column.typed) bytes += column.typed->words.size() * 8 + column.typed->present.size();
    bytes += column.values.size() * sizeof(core::PropertyValue);
  }
  return bytes;
}

namespace {

// A relationship's value of a column: a number of a typed column, or a
// stored value (null: none).
struct Cell {
  // Starts as kNull, so a Cell nobody fills reads as Null.
  VecKind kind = VecKind::kNull;
  uint64_t word = 0;                             // kInt, kFloat from a typed column
  // Borrowed from the column or the record's map, so a Cell must not outlive them. When it is set,
  // `word` is not used.
  const core::PropertyValue* value = nullptr;  // else
};

Cell cell_at(const RelationshipColumns& columns, size_t column, uint32_t edge) {
  Cell cell;
  const storage::EdgeColumn* c = columns.column(column);
  if (c == nullptr) return cell;
  switch (c->kind) {
    case storage::EdgeColumnKind::kAbsent: return cell;
    case storage::EdgeColumnKind::kInts:
    case storage::EdgeColumnKind::kFloats:
      // The presence flag decides, not the word: a word of 0 with its flag set is a real 0.
      if (c->typed->present[edge] == 0) return cell;
      cell.kind = c->kind == storage::EdgeColumnKind::kInts ? VecKind::kInt : VecKind::kFloat;
      cell.word = c->typed->words[edge];
      return cell;
    // The only case that goes on past the switch, so `value` is set when its kind is asked below.
    case storage::EdgeColumnKind::kValues: cell.value = &c->values[edge]; break;
  }
  cell.kind = vec_kind_of(*cell.value);
  return cell;
}

// A row bound to columns is read by position and `name` is ignored; otherwise the record's map is
// searched by `name` and `column` is ignored. A row with neither gives Null.
Cell cell_of(const RelRow& rel, size_t column, const std::string& name) {
  Cell cell;
  if (rel.columns != nullptr) return cell_at(*rel.columns, column, rel.edge);
  if (rel.properties != nullptr) {
    auto it = rel.properties->find(name);
    if (it != rel.properties->end()) cell.value = &it->second;
  }
  if (cell.value != nullptr) cell.kind = vec_kind_of(*cell.value);
  return cell;
}

core::RuntimeValue runtime_of(const Cell& cell) {
  if (cell.value != nullptr) return cell.value->is_null() ? core::RuntimeValue() : walker::runtime_from_property(*cell.value);
  if (cell.kind == VecKind::kInt) return core::RuntimeValue(static_cast<int64_t>(cell.word));
  if (cell.kind == VecKind::kFloat) {
    double d;
    // The word holds the double's bits, so they are copied, not converted: 1.5 is kept as
    // 0x3FF8000000000000, which a cast would turn into a number near 4.6e18.
    std::memcpy(&d, &cell.word, sizeof(double));
    return core::RuntimeValue(d);
  }
  return core::RuntimeValue();
}

// The column when every selected row binds a relationship of the same
// columns whose values there are numbers of one kind: read straight from
// the typed words. Nothing otherwise.
std::optional<Vec> typed_column_vec(std::span<const RelRow> rels, size_t column, std::span<const uint32_t> sel) {
  if (sel.empty()) return std::nullopt;
  // The first selected row sets the columns the others must share; rows outside the selection are
  // not looked at.
  const RelationshipColumns* columns = rels[sel.front()].columns;
  if (columns == nullptr) return std::nullopt;
  const storage::EdgeColumn* c = columns->column(column);
  if (c == nullptr ||
      (c->kind != storage::EdgeColumnKind::kInts && c->kind != storage::EdgeColumnKind::kFloats)) {
    return std::nullopt;
  }
  for (uint32_t i : sel) {
    // A position means something only within its own columns, so one row bound elsewhere sends the
    // whole batch to the cells.
    if (rels[i].columns != columns) return std::nullopt;
  }
  const bool floats = c->kind == storage::EdgeColumnKind::kFloats;
  Vec out = make_vec(floats ? VecKind::kFloat : VecKind::kInt, rels.size());
  const auto& words = c->typed->words;
  const auto& present = c->typed->present;
  bool any = false;
  for (uint32_t i : sel) {
    const uint32_t e = rels[i].edge;
    if (present[e] == 0) continue;
    any = true;
    out.nulls[i] = 0;
    if (floats) {
      std::memcpy(&out.floats[i], &words[e], sizeof(double));
    } else {
      out.ints[i] = static_cast<int64_t>(words[e]);
    }
  }
  // As below: a column of no value at all is of no kind.
  if (!any) return make_vec(VecKind::kNull, rels.size());
  return out;
}

// The Vec of `cells` (n rows) at the selected rows.
Vec vec_of_cells(const std::vector<Cell>& cells, size_t n, std::span<const uint32_t> sel) {
  // The one kind every value has (nulls aside), else kAny: as
  // vec_from_properties decides it.
  VecKind kind = VecKind::kNull;
  for (uint32_t i : sel) {
    const VecKind k = cells[i].kind;
    if (k == VecKind::kNull || k == kind) continue;
    // Int, Null, Int stays kInt, while Int then Float becomes kAny, as numbers are not widened
    // here. Once kAny, the kind cannot go back.
    kind = kind == VecKind::kNull && k != VecKind::kAny ? k : VecKind::kAny;
  }
  Vec out = make_vec(kind, n);
  if (kind == VecKind::kNull) return out;
  for (uint32_t i : sel) {
    const Cell& cell = cells[i];
    if (cell.kind == VecKind::kNull) continue;
    if (kind == VecKind::kAny) {
      out.any[i] = runtime_of(cell);
      continue;
    }
    out.nulls[i] = 0;
    switch (kind) {
      case VecKind::kInt:
        // Both sources can meet in one batch, some rows bound to typed columns and others to
        // records, so each cell tells where its number lies.
        out.ints[i] = cell.value != nullptr ? *cell.value->get_if<int64_t>() : static_cast<int64_t>(cell.word);
        break;
      case VecKind::kFloat:
        if (cell.value != nullptr) {
          out.floats[i] = *cell.value->get_if<double>();
        } else {
          std::memcpy(&out.floats[i], &cell.word, sizeof(double));
        }
        break;
      // Booleans and Strings come only from stored values, as a typed word is an Int or a Float,
      // so `value` is set here and in the next case.
      case VecKind::kBool: out.bools[i] = *cell.value->get_if<bool>() ? 1 : 0; break;
      case VecKind::kString: out.strings[i] = *cell.value->get_if<std::string>(); break;
      default: break;
    }
  }
  return out;
}

}  // namespace

Vec relationship_property_vec(std::span<const RelRow> rels, size_t column, const std::string& name,
                              std::span<const uint32_t> sel) {
  if (std::optional<Vec> typed = typed_column_vec(rels, column, sel)) return std::move(*typed);
  std::vector<Cell> cells(rels.size());
  // Cells outside the selection stay Null and are not read again, because vec_of_cells gets the
  // same selection.
  for (uint32_t i : sel) cells[i] = cell_of(rels[i], column, name);
  return vec_of_cells(cells, rels.size(), sel);
}

core::RuntimeValue relationship_property_value(const RelRow& rel, size_t column, const std::string& name) {
  return runtime_of(cell_of(rel, column, name));
}

// Takes no selection: row i is the relationship at edges[i], so positions 7, 3, 7 give three rows
// in that order, the repeated one read twice.
Vec edge_property_vec(const RelationshipColumns& columns, size_t column, std::span<const uint32_t> edges) {
  const size_t n = edges.size();
  const storage::EdgeColumn* c = columns.column(column);
  if (c == nullptr || c->kind == storage::EdgeColumnKind::kAbsent || n == 0) return make_vec(VecKind::kNull, n);
  if (c->kind == storage::EdgeColumnKind::kInts || c->kind == storage::EdgeColumnKind::kFloats) {
    const bool floats = c->kind == storage::EdgeColumnKind::kFloats;
    Vec out = make_vec(floats ? VecKind::kFloat : VecKind::kInt, n);
    const uint64_t* words = c->typed->words.data();
    const uint8_t* present = c->typed->present.data();
    uint8_t any = 0;
    if (floats) {
      for (size_t i = 0; i < n; ++i) {
        const uint32_t e = edges[i];
        // The flag is written for each row and the word copied even when absent, so the loop needs
        // no branch; readers must look at `nulls` before the number.
        out.nulls[i] = present[e] == 0 ? 1 : 0;
        any |= present[e];
        std::memcpy(&out.floats[i], &words[e], sizeof(double));
      }
    } else {
      for (size_t i = 0; i < n; ++i) {
        const uint32_t e = edges[i];
        out.nulls[i] = present[e] == 0 ? 1 : 0;
        any |= present[e];
        out.ints[i] = static_cast<int64_t>(words[e]);
      }
    }
    // As the bound rows' columns: a column of no value at all is of no kind.
    if (any == 0) return make_vec(VecKind::kNull, n);
    return out;
  }
  // Only columns of stored values get here. vec_of_cells wants a selection, so `all` names each
  // row.
  std::vector<Cell> cells(n);
  std::vector<uint32_t> all(n);
  for (uint32_t i = 0; i < n; ++i) {
    cells[i] = cell_at(columns, column, edges[i]);
    all[i] = i;
  }
  return vec_of_cells(cells, n, all);
}

// Uses the same cell_at as the batch form, so a single read and a column agree. The position is
// not checked and must lie within the columns.
core::RuntimeValue edge_property_value(const RelationshipColumns& columns, size_t column, uint32_t edge) {
  return runtime_of(cell_at(columns, column, edge));
}

}  // namespace velkor::query::batch
