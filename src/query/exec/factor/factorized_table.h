// File: query/exec/factor/factorized_table.h
//
// FactorizedTable: the intermediate result of the factorised executor, a set
// of rows kept as a tree of partial bindings. Every leaf stands for one row,
// the union of the bindings on the path from the leaf up to the root; rows
// that share a prefix share its nodes, so extending n rows by one binding
// costs n small appended nodes and filtering costs only a new leaf list.
//
// Nodes are append-only: an operator changes a table by appending nodes
// (children always after their parents) and by replacing `leaves`. Where a
// name occurs more than once on a chain, the binding nearest the leaf wins.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/result.h"
#include "core/runtime_value.h"
#include "query/exec/exec_error.h"
#include "query/exec/row.h"

namespace velkor::query {

// One allocation per operator and variable, shared by every binding of it.
using BindingName = std::shared_ptr<const std::string>;

inline BindingName make_binding_name(std::string name) {
  return std::make_shared<const std::string>(std::move(name));
}

struct Binding {
  BindingName name;
  core::RuntimeValue value;
};

struct FactorNode {
  std::vector<Binding> bindings;
  bool has_parent = false;
  uint32_t parent = 0;  // read only when has_parent
};

struct FactorizedTable {
  std::vector<FactorNode> nodes;
  std::vector<uint32_t> leaves;

  // One empty row: a root without bindings that is itself the only leaf.
  static FactorizedTable unit();

  // A fresh root with one child per row, in list order; no rows gives an
  // empty leaf list (zero rows, unlike unit()).
  static FactorizedTable from_rows(std::vector<Row> rows);

  // Appends a child of the root holding `bindings` and returns its index;
  // it becomes a row only once the caller appends it to `leaves`.
  uint32_t push_root_child(std::vector<Binding> bindings);

  // Appends a child of `parent` and returns its index.
  uint32_t push_child(uint32_t parent, std::vector<Binding> bindings);

  // The row of the node at `leaf`, read from `nodes` (which may be a copy of
  // a table that is being extended).
  static Row leaf_row(const std::vector<FactorNode>& nodes, uint32_t leaf);

  // The first binding named `name` on the chain from `leaf` to its root, or
  // null; the chain is walked without building the row.
  static const core::RuntimeValue* find_binding(const std::vector<FactorNode>& nodes,
                                                uint32_t leaf, std::string_view name);

  // One row per leaf, in leaf order.
  static std::vector<Row> flatten(const FactorizedTable& table);

  // Every row of `left` paired with every row of `right`, left-major: the
  // left table is kept and each pair is one child of the left leaf holding
  // the right row's bindings, so where both sides bind a name the right
  // side's value wins (the row executor's rule). Fails with RowCap before
  // building when the product exceeds the row cap, and tests the deadline
  // and the memory guard as it goes (cross_product_factor.cc).
  static core::Result<FactorizedTable, ExecError> cross_product(FactorizedTable left, FactorizedTable right);

  size_t row_count() const { return leaves.size(); }
};

}  // namespace velkor::query
