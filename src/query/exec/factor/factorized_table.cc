// File: query/exec/factor/factorized_table.cc
#include "query/exec/factor/factorized_table.h"

#include <cassert>

namespace velkor::query {

FactorizedTable FactorizedTable::unit() {
  FactorizedTable table;
  table.nodes.emplace_back();
  table.leaves.push_back(0);
  return table;
}

FactorizedTable FactorizedTable::from_rows(std::vector<Row> rows) {
  FactorizedTable table;
  // The root takes the extra slot at index 0, so row i becomes node i + 1: three rows give nodes 0
  // to 3 and leaves 1, 2, 3.
  table.nodes.reserve(rows.size() + 1);
  table.leaves.reserve(rows.size());
  table.nodes.emplace_back();
  for (auto& row : rows) {
    std::vector<Binding> bindings;
    bindings.reserve(row.size());
    // Extracting an entry lets its key be moved out; plain iteration sees a const key, which would
    // have to be copied.
    while (!row.empty()) {
      auto entry = row.extract(row.begin());
      bindings.push_back(Binding{make_binding_name(std::move(entry.key())), std::move(entry.mapped())});
    }
    table.leaves.push_back(table.push_root_child(std::move(bindings)));
  }
  return table;
}

uint32_t FactorizedTable::push_root_child(std::vector<Binding> bindings) {
  return push_child(0, std::move(bindings));
}

uint32_t FactorizedTable::push_child(uint32_t parent, std::vector<Binding> bindings) {
  // A parent that already exists has a lower index than its child, so every climb through `parent`
  // ends at a root.
  assert(parent < nodes.size());
  const auto index = static_cast<uint32_t>(nodes.size());
  nodes.push_back(FactorNode{std::move(bindings), true, parent});
  return index;
}

Row FactorizedTable::leaf_row(const std::vector<FactorNode>& nodes, uint32_t leaf) {
  Row row;
  uint32_t i = leaf;
  for (;;) {
    const FactorNode& node = nodes.at(i);
    for (const Binding& binding : node.bindings) {
      // try_emplace keeps the entry already there: the deeper binding wins.
      row.try_emplace(*binding.name, binding.value);
    }
    // The flag marks the root because `parent` cannot: 0 is a valid parent index.
    if (!node.has_parent) return row;
    i = node.parent;
  }
}

// Climbs in the same order as leaf_row, so both pick the same value for a repeated name. The
// result points into `nodes`, and null means unbound, not a stored null value.
const core::RuntimeValue* FactorizedTable::find_binding(const std::vector<FactorNode>& nodes,
                                                        uint32_t leaf, std::string_view name) {
  uint32_t i = leaf;
  for (;;) {
    const FactorNode& node = nodes.at(i);
    for (const Binding& binding : node.bindings) {
      if (*binding.name == name) return &binding.value;
    }
    if (!node.has_parent) return nullptr;
    i = node.parent;
  }
}

std::vector<Row> FactorizedTable::flatten(const FactorizedTable& table) {
  std::vector<Row> rows;
  rows.reserve(table.leaves.size());
  // An index listed more than once gives that many equal rows: leaves 1, 1, 2 flatten to three
  // rows.
  for (uint32_t leaf : table.leaves) rows.push_back(leaf_row(table.nodes, leaf));
  return rows;
}

}  // namespace velkor::query
