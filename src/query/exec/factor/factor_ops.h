// File: query/exec/factor/factor_ops.h
//
// The factorised executor's operator families, one per file
// (execute_factor.cc dispatches; expand_factor.cc, join_factor.cc,
// order_factor.cc, cross_product_factor.cc), and the helpers they share.
// Each arm borrows the row executor's Walker for the evaluation context and
// the row-level operations. Internal to the executor.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "query/exec/factor/factorized_table.h"
#include "query/exec/walker/run.h"

namespace velkor::query::walker {

using TableResult = core::Result<FactorizedTable, ExecError>;

// --- Shared helpers ------------------------------------------------------------

// The names that evaluating `exprs` reads from a row, or nothing when an
// expression may read bindings no variable names (a pattern predicate, an
// EXISTS subquery, a pattern comprehension, `*`): then the whole row.
std::optional<plan::NameSet> names_read_by(const std::vector<const Expr*>& exprs);

// The row of `leaf` restricted to `names` (its whole row without them).
Row read_row(const std::vector<FactorNode>& nodes, uint32_t leaf, const std::optional<plan::NameSet>& names);
// One such row per leaf, in leaf order; refused before any row is built
// when the rows would exceed the memory guard (flat rows repeat what the
// table shares, so they may be far larger than the table).
RowsResult read_rows(const FactorizedTable& table, const std::optional<plan::NameSet>& names, std::string_view what);
inline RowsResult flatten_rows(const FactorizedTable& table, std::string_view what) {
  return read_rows(table, std::nullopt, what);
}

// The row cap against a row count, then the memory guard against an
// estimate of `table`; `what` names the operator in the memory message.
std::optional<ExecError> table_limits_error(const FactorizedTable& table, std::string_view what);
// The bytes `table` holds, estimated from a few of its nodes.
uint64_t estimate_table_bytes(const FactorizedTable& table);
// The test before input leaf `i` of a loop that has produced `rows` rows so
// far into `table`: the deadline, the row cap, and every 4096 leaves the
// memory guard.
std::optional<ExecError> leaf_loop_error(size_t i, uint64_t rows, const FactorizedTable& table, std::string_view what);

// --- Operator families -----------------------------------------------------------

// With a budget, stops after the input leaf at which `budget` rows exist.
// With `closing`, the Expand the leaves go to next, which closes a cycle
// (closes_cycle): partners that cannot close it make no child. With
// `together`, the leaves are expanded in batches even without `closing`
// (the caller bounds how many leaves, and so rows, a call makes).
TableResult expand_factor(Walker& w, const plan::Expand& op, FactorizedTable input,
                          std::optional<uint64_t> budget, const plan::Expand* closing = nullptr,
                          bool together = false);
TableResult hash_join_factor(Walker& w, const plan::HashJoin& op, const FactorizedTable& build,
                             FactorizedTable probe);
TableResult hash_semi_join_factor(Walker& w, const plan::HashSemiJoin& op, const FactorizedTable& build,
                                  FactorizedTable probe);
TableResult select_top_n(Walker& w, FactorizedTable child, const std::vector<plan::SortItem>& items, uint64_t skip,
                         uint64_t limit);

}  // namespace velkor::query::walker
