// FactorizedTable::cross_product: the CrossProduct of the factorised
// executor. The left table's nodes are reused as they are; only one node per
// pair is appended.
#include "query/exec/factor/factorized_table.h"
#include "query/exec/limits.h"
#include "query/exec/limits_held.h"
#include "query/exec/walker/run.h"

namespace velkor::query {

core::Result<FactorizedTable, ExecError> FactorizedTable::cross_product(FactorizedTable left, FactorizedTable right) {
  const uint64_t m = left.leaves.size();
  const uint64_t r = right.leaves.size();
  if (m == 0 || r == 0) {
    left.leaves.clear();
    return left;
  }
  const uint64_t pairs = walker::saturating_product(m, r);
  if (exceeds_row_cap(pairs)) return core::Err(ExecError::row_cap(*current_row_cap()));

  // The right rows are built once and copied into each pair.
  std::vector<std::vector<Binding>> right_rows;
  right_rows.reserve(r);
  uint64_t right_bytes = 0;
  for (uint32_t leaf : right.leaves) {
    Row row = leaf_row(right.nodes, leaf);
    right_bytes += walker::estimate_row_bytes(row) + sizeof(FactorNode);
    std::vector<Binding> bindings;
    bindings.reserve(row.size());
    while (!row.empty()) {
      auto entry = row.extract(row.begin());
      bindings.push_back(Binding{make_binding_name(std::move(entry.key())), std::move(entry.mapped())});
    }
    right_rows.push_back(std::move(bindings));
  }
  right = FactorizedTable();
  if (auto refused = walker::memory_error(walker::saturating_product(m, right_bytes), "CrossProduct")) {
    return core::Err(std::move(*refused));
  }

  // The pairs made so far are charged to the statement's account as they
  // grow, so the guard stops the product within a step of it.
  HeldMemory held("CrossProduct");
  const uint64_t pair_bytes = right_bytes / r + sizeof(uint32_t);
  std::vector<uint32_t> leaves;
  leaves.reserve(pairs);
  left.nodes.reserve(left.nodes.size() + pairs);
  for (uint32_t left_leaf : left.leaves) {
    for (const std::vector<Binding>& bindings : right_rows) {
      if ((leaves.size() & 4095) == 0) {
        if (auto stop = walker::deadline_error()) return core::Err(std::move(*stop));
        if (auto refused = held.hold(walker::saturating_product(leaves.size() + 4096, pair_bytes))) {
          return core::Err(std::move(*refused));
        }
      }
      leaves.push_back(left.push_child(left_leaf, bindings));
    }
  }
  left.leaves = std::move(leaves);
  return left;
}

}  // namespace velkor::query
