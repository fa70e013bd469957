/*
 * Turns the decoded records of a row group into columns, one per property name, and rebuilds
 * single records from them on demand. node_columns_of makes two passes over the records: the first
 * numbers the label sets and settles one kind per property, the second fills the storage chosen by
 * that kind. Readers go the other way, from a row's state to its stored value. Both directions
 * must agree on which kinds are typed and on how scalars are packed into 64 bits.
 */
#include "storage/read/node_scan_rows.h"

#include <bit>
#include <map>

namespace velkor::storage {
namespace {

using Kind = core::PropertyValue::Kind;

bool typed(Kind kind) { return kind == Kind::kBool || kind == Kind::kI64 || kind == Kind::kF64 || kind == Kind::kStr; }

// Packs a scalar so that PropertyColumn::value can undo it exactly: an int64 of -1 becomes all one
// bits and is cast back, and a double keeps its bit pattern, so -0.0 survives. The value must be a
// bool, int64 or double, since the last line dereferences without a check.
uint64_t scalar_bits(const core::PropertyValue& value) {
  if (const bool* b = value.get_if<bool>()) return *b ? 1 : 0;
  if (const int64_t* i = value.get_if<int64_t>()) return static_cast<uint64_t>(*i);
  return std::bit_cast<uint64_t>(*value.get_if<double>());
}

uint64_t column_weight(const PropertyColumn& column) {
  uint64_t weight = sizeof(PropertyColumn) + column.name.size() + column.state.capacity() +
                    column.scalars.capacity() * sizeof(uint64_t) + column.texts.capacity() * sizeof(std::string) +
                    column.values.capacity() * sizeof(core::PropertyValue);
  // Only texts over 15 bytes are charged beyond their std::string object, shorter ones being
  // counted as held inside it: 20 bytes add 20, 10 bytes add 0.
  for (const std::string& text : column.texts) weight += text.size() > 15 ? text.size() : 0;
  for (const core::PropertyValue& value : column.values) {
    // Depends on the order of the Kind enumerators, with the scalar kinds up to kF64. The 64 is a
    // flat estimate, whatever the value's real size.
    if (value.kind() > Kind::kF64) weight += 64;  // what text, bytes, vectors, lists and maps hold besides
  }
  return weight;
}

}  // namespace

core::PropertyValue PropertyColumn::value(size_t row) const {
  switch (kind) {
    case Kind::kBool:
      return core::PropertyValue(scalars[row] != 0);
    case Kind::kI64:
      return core::PropertyValue(static_cast<int64_t>(scalars[row]));
    case Kind::kF64:
      return core::PropertyValue(std::bit_cast<double>(scalars[row]));
    case Kind::kStr:
      return core::PropertyValue(texts[row]);
    default:
      return values[row];
  }
}

// Does not look at live: a tombstone row gives a record with no labels and no properties, so
// callers must test live first.
NodeRecord DecodedNodeColumns::record(size_t row, const std::set<std::string, std::less<>>* only) const {
  NodeRecord out{ids[row], label_sets[label_set[row]], {}, lsns[row], schema_versions[row]};
  for (const PropertyColumn& column : properties) {
    uint8_t state = column.state[row];
    if (state == PropertyColumn::kAbsent || (only != nullptr && !only->contains(column.name))) continue;
    // Columns ascend by name, so the end is the right hint and each insertion avoids a search.
    out.properties.emplace_hint(out.properties.end(), column.name,
                                state == PropertyColumn::kStoredNull ? core::PropertyValue() : column.value(row));
  }
  return out;
}

// ids and lsns must have one entry per record, tombstones included, because all per-row arrays
// share one index.
std::shared_ptr<const DecodedNodeColumns> node_columns_of(std::vector<core::NodeId> ids, std::vector<uint64_t> lsns,
                                                          const std::vector<std::optional<NodeRecord>>& records) {
  auto out = std::make_shared<DecodedNodeColumns>();
  const size_t rows = records.size();
  out->ids = std::move(ids);
  out->lsns = std::move(lsns);
  out->schema_versions.assign(rows, 0);
  out->live.assign(rows, 0);
  out->label_set.assign(rows, 0);
  out->label_sets.emplace_back();  // tombstone rows point here
  // Index 0 is the empty set, so a live row without labels shares it with tombstones, and only
  // live tells them apart. The first non-empty set gets 1.
  std::map<std::set<std::string>, uint32_t> label_index{{std::set<std::string>(), 0}};
  using Kinds = std::map<std::string, Kind, std::less<>>;
  Kinds kinds;  // kNull: only stored Nulls so far
  // Rows of one table mostly share their labels and property names, so the
  // previous row's entries are tried before a search.
  const std::set<std::string>* last_labels = nullptr;
  uint32_t last_label_set = 0;
  std::vector<Kinds::iterator> last_names;
  for (size_t row = 0; row < rows; ++row) {
    if (!records[row]) continue;
    const NodeRecord& record = *records[row];
    out->live[row] = 1;
    out->schema_versions[row] = record.schema_version;
    if (last_labels == nullptr || *last_labels != record.labels) {
      auto [set, added] = label_index.try_emplace(record.labels, static_cast<uint32_t>(out->label_sets.size()));
      if (added) out->label_sets.push_back(record.labels);
      // Points at the map's key, which later insertions do not move; the iterators in last_names
      // rely on the same property of std::map.
      last_labels = &set->first;
      last_label_set = set->second;
    }
    out->label_set[row] = last_label_set;
    size_t position = 0;
    for (const auto& [name, value] : record.properties) {
      Kinds::iterator kind;
      if (position < last_names.size() && last_names[position]->first == name) {
        kind = last_names[position];
      } else {
        kind = kinds.try_emplace(name, Kind::kNull).first;
        if (position < last_names.size()) {
          last_names[position] = kind;
        } else {
          last_names.push_back(kind);
        }
      }
      ++position;
      Kind k = value.kind();
      // Nulls leave the kind alone and kMap is final: int64, Null, int64 stays kI64, while a
      // double after them makes the column kMap, as numbers are not widened.
      if (k == Kind::kNull || kind->second == Kind::kMap) continue;
      if (!typed(k) || (kind->second != Kind::kNull && kind->second != k)) {
        kind->second = Kind::kMap;
      } else {
        kind->second = k;
      }
    }
  }
  out->properties.reserve(kinds.size());
  for (const auto& [name, kind] : kinds) {
    PropertyColumn& column = out->properties.emplace_back();
    column.name = name;
    column.kind = kind == Kind::kNull ? Kind::kMap : kind;  // a column of stored Nulls keeps them as values
    column.state.assign(rows, PropertyColumn::kAbsent);
    if (column.kind == Kind::kStr) {
      column.texts.resize(rows);
    } else if (typed(column.kind)) {
      column.scalars.assign(rows, 0);
    } else {
      column.values.resize(rows);
    }
  }
  for (size_t row = 0; row < rows; ++row) {
    if (!records[row]) continue;
    size_t at = 0;
    for (const auto& [name, value] : records[row]->properties) {
      while (out->properties[at].name != name) ++at;  // both ascend by name
      PropertyColumn& column = out->properties[at];
      if (value.is_null()) {
        column.state[row] = PropertyColumn::kStoredNull;
        continue;
      }
      column.state[row] = PropertyColumn::kPresent;
      if (column.kind == Kind::kStr) {
        column.texts[row] = *value.get_if<std::string>();
      } else if (typed(column.kind)) {
        column.scalars[row] = scalar_bits(value);
      } else {
        column.values[row] = value;
      }
    }
  }
  uint64_t weight = sizeof(DecodedNodeColumns) + rows * (sizeof(core::NodeId) + 2 * sizeof(uint64_t) + 1 + 4);
  for (const auto& labels : out->label_sets) {
    weight += 48;
    for (const std::string& label : labels) weight += 48 + label.size();
  }
  for (const PropertyColumn& column : out->properties) weight += column_weight(column);
  out->weight = weight;
  return out;
}

}  // namespace velkor::storage
